// files_test.cpp - what varnelle-capture promises of the files it writes, at
// every edge: replaced files and links, names, signals, closed descriptors
// and the terminal
#include "testkit/capture_tool.h"
#include "testkit/child_process.h"
#include "testkit/named_case.h"
#include "testkit/poll_until.h"
#include "testkit/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testkit::ScratchDir;

const char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";

bool isPng(const std::string& bytes) {
    return bytes.compare(0, 8, PNG_SIGNATURE) == 0;
}

// Where a file is written before it gets its name: an unnamed file, or, on a
// file system without them (the shim refuses O_TMPFILE), a hidden one.
enum class Temporary { Unnamed, Hidden };

tool::RunOptions writingTo(Temporary temporary) {
    return temporary == Temporary::Hidden ? tool::withShim({{"VARNELLE_SHIM_NO_TMPFILE", "1"}})
                                          : tool::RunOptions{};
}

const char* nameOf(Temporary temporary) {
    return temporary == Temporary::Hidden ? "hidden" : "unnamed";
}

const auto BOTH_WAYS = ::testing::Values(Temporary::Unnamed, Temporary::Hidden);

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

std::string linkOf(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

// ---- Replacing what stands under the name ----------------------------------------

// What stands at the output's name before the run, and what must hold after.
struct ReplaceCase : testkit::NamedCase {
    void (*before)(const ScratchDir&);
    void (*after)(const ScratchDir&);
};

void privateFile(const ScratchDir& d) {
    tool::writeFile(d / "a.png", "old");
    chmod((d / "a.png").c_str(), 0600);
}
void keptPrivate(const ScratchDir& d) {
    EXPECT_TRUE(isPng(tool::readFile(d / "a.png")));
    EXPECT_EQ(statOf(d / "a.png").st_mode & 0777, 0600u);
}

void othersFile(const ScratchDir& d) {
    tool::writeFile(d / "a.png", "old");
    chmod((d / "a.png").c_str(), 0640);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((d / "a.png").c_str(), 65534, 65534), 0);
    }
}
void keptOwner(const ScratchDir& d) {
    EXPECT_TRUE(isPng(tool::readFile(d / "a.png")));
    const struct stat st = statOf(d / "a.png");
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (geteuid() == 0) { // only root may give a file away
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

void linkToFile(const ScratchDir& d) {
    mkdir((d / "real").c_str(), 0755);
    tool::writeFile(d / "real/target.png", "old");
    chmod((d / "real/target.png").c_str(), 0604);
    ASSERT_EQ(symlink("real/target.png", (d / "a.png").c_str()), 0);
}
void wroteThroughLink(const ScratchDir& d) {
    EXPECT_EQ(linkOf(d / "a.png"), "real/target.png") << "the link is still a link";
    EXPECT_TRUE(isPng(tool::readFile(d / "real/target.png")));
    EXPECT_EQ(statOf(d / "real/target.png").st_mode & 0777, 0604u);
    // The unfinished file lived in the target's folder, and left nothing.
    EXPECT_EQ(d.names(), (std::vector<std::string>{"a.png", "real", "real/target.png"}));
}

void chainOfLinks(const ScratchDir& d) {
    mkdir((d / "real").c_str(), 0755);
    tool::writeFile(d / "real/target.png", "old");
    ASSERT_EQ(symlink("target.png", (d / "real/middle.png").c_str()), 0);
    ASSERT_EQ(symlink("real/middle.png", (d / "a.png").c_str()), 0);
}
void wroteThroughChain(const ScratchDir& d) {
    EXPECT_EQ(linkOf(d / "a.png"), "real/middle.png");
    EXPECT_EQ(linkOf(d / "real/middle.png"), "target.png");
    EXPECT_TRUE(isPng(tool::readFile(d / "real/target.png")));
}

void danglingLink(const ScratchDir& d) {
    ASSERT_EQ(symlink("new.png", (d / "a.png").c_str()), 0);
}
void madeTheTarget(const ScratchDir& d) {
    EXPECT_EQ(linkOf(d / "a.png"), "new.png");
    EXPECT_TRUE(isPng(tool::readFile(d / "new.png")));
}

void linkToNull(const ScratchDir& d) {
    ASSERT_EQ(symlink("/dev/null", (d / "a.png").c_str()), 0);
}
void nullStays(const ScratchDir& d) {
    EXPECT_EQ(linkOf(d / "a.png"), "/dev/null");
    EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
    EXPECT_EQ(d.names(), std::vector<std::string>{"a.png"});
}

// A second hard link keeps the old contents: the new file is put in place
// under the name written to, in one step, as the manual page says.
void hardLink(const ScratchDir& d) {
    tool::writeFile(d / "a.png", "old");
    ASSERT_EQ(link((d / "a.png").c_str(), (d / "other.png").c_str()), 0);
}
void otherNameKeepsOld(const ScratchDir& d) {
    EXPECT_TRUE(isPng(tool::readFile(d / "a.png")));
    EXPECT_EQ(tool::readFile(d / "other.png"), "old");
}

class Replacing : public ::testing::TestWithParam<std::tuple<Temporary, ReplaceCase>> {};

TEST_P(Replacing, FollowsOneRule) {
    const auto& [temporary, c] = GetParam();
    ScratchDir dir;
    c.before(dir);
    const tool::Result r =
        tool::capture({"-o", dir / "a.png", "--size", "32", "--step", "500"}, writingTo(temporary));
    ASSERT_TRUE(r.exited(0)) << r.errors;
    c.after(dir);
    for (const std::string& name : dir.names()) {
        EXPECT_EQ(name.find("/."), std::string::npos) << "left behind: " << name;
        EXPECT_NE(name[0], '.') << "left behind: " << name;
    }
}

// A new file's mode follows the umask.
void nothing(const ScratchDir&) {}
void newFileFollowsUmask(const ScratchDir& d) {
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(statOf(d / "a.png").st_mode & 0777, 0666 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replacing,
    ::testing::Combine(
        BOTH_WAYS,
        ::testing::Values(ReplaceCase{"private_file_stays_private", privateFile, keptPrivate},
                          ReplaceCase{"owner_group_and_mode_kept", othersFile, keptOwner},
                          ReplaceCase{"link_written_through", linkToFile, wroteThroughLink},
                          ReplaceCase{"chain_of_links", chainOfLinks, wroteThroughChain},
                          ReplaceCase{"dangling_link_makes_its_target", danglingLink,
                                      madeTheTarget},
                          ReplaceCase{"link_to_a_device", linkToNull, nullStays},
                          ReplaceCase{"hard_link", hardLink, otherNameKeepsOld},
                          ReplaceCase{"new_file", nothing, newFileFollowsUmask})),
    [](const auto& info) {
        return std::string(nameOf(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// A new file's mode is 0666 less the umask, whatever the umask, for a still
// and for a sequence's files, written either way.
class NewFileMode : public ::testing::TestWithParam<std::tuple<Temporary, int>> {};

TEST_P(NewFileMode, FollowsTheUmask) {
    const auto [temporary, mask] = GetParam();
    ScratchDir dir;
    tool::RunOptions run = writingTo(temporary);
    run.umask = mask;
    ASSERT_TRUE(tool::capture({"-o", dir / "a.png", "--size", "16"}, run).exited(0));
    ASSERT_TRUE(tool::capture({"-o", dir / "s%d.png", "--size", "16", "--to", "1"}, run).exited(0));
    ASSERT_EQ(dir.names(), (std::vector<std::string>{"a.png", "s0.png", "s1.png"}));
    for (const std::string& name : dir.names()) {
        EXPECT_EQ(statOf(dir / name).st_mode & 0777, 0666u & ~unsigned(mask)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, NewFileMode,
                         ::testing::Combine(BOTH_WAYS, ::testing::Values(0, 022, 027, 077)),
                         [](const auto& info) {
                             char mask[8];
                             std::snprintf(mask, sizeof mask, "%03o", std::get<1>(info.param));
                             return std::string(nameOf(std::get<0>(info.param))) + "_" + mask;
                         });

// The user's own file in a sticky folder that belongs to someone else, as
// in /tmp, is replaced.
TEST(Replacing, OwnFileInAnotherUsersStickyFolderIsReplaced) {
    ScratchDir dir;
    std::string sticky = "/tmp"; // root's, for an ordinary user
    if (geteuid() == 0) {
        sticky = dir / "sticky";
        ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
        ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
        ASSERT_EQ(chown(sticky.c_str(), 65534, 65534), 0);
    }
    struct stat folder = statOf(sticky);
    ASSERT_TRUE(folder.st_mode & S_ISVTX);
    ASSERT_NE(folder.st_uid, geteuid());
    const std::string name = sticky + "/varnelle-own-" + std::to_string(getpid()) + ".png";
    tool::writeFile(name, "old");
    tool::RunOptions run;
    run.unprivileged = true;
    const tool::Result r = tool::capture({"-o", name, "--size", "16"}, run);
    const std::string after = tool::readFile(name);
    unlink(name.c_str());
    EXPECT_TRUE(r.exited(0)) << r.errors;
    EXPECT_TRUE(isPng(after));
}

// In a sticky folder such as /tmp, another user's file cannot be replaced:
// that is found before any frame is drawn, and the file stays as it was.
TEST(Replacing, AnotherUsersFileInAStickyFolderFailsAtOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "making another user's file needs root";
    }
    ScratchDir dir;
    const std::string sticky = dir / "sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chown(sticky.c_str(), 65534, 65534), 0);
    tool::writeFile(sticky + "/a.gif", "old");
    ASSERT_EQ(chown((sticky + "/a.gif").c_str(), 65534, 65534), 0);
    tool::RunOptions run;
    run.unprivileged = true;
    // The whole animation: failing at its end would take seconds.
    const tool::Result r = tool::capture({"-o", sticky + "/a.gif"}, run);
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
    EXPECT_NE(r.errors.find("cannot replace " + sticky + "/a.gif"), std::string::npos) << r.errors;
    EXPECT_EQ(tool::readFile(sticky + "/a.gif"), "old");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"sticky", "sticky/a.gif"}));
}

// ---- Names ----------------------------------------------------------------------

// A still's name is taken as it stands; only a sequence's name has a field.
struct NameCase : testkit::NamedCase {
    std::vector<std::string> args; // after -o NAME
    std::string given;             // the output's name
    std::vector<std::string> made; // the files it must make
};

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, MakeTheFilesTheyName) {
    const NameCase& c = GetParam();
    ScratchDir dir;
    std::vector<std::string> args = {"-o", dir / c.given, "--size", "16"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tool::Result r = tool::capture(args);
    ASSERT_TRUE(r.exited(0)) << r.errors;
    EXPECT_EQ(dir.names(), c.made);
    for (const std::string& name : c.made) {
        EXPECT_TRUE(isPng(tool::readFile(dir / name))) << name;
    }
}

const std::string LONGEST = std::string(251, 'n') + ".png"; // NAME_MAX, 255 bytes

INSTANTIATE_TEST_SUITE_P(
    Cases, Names,
    ::testing::Values(
        NameCase{"percent_s", {}, "%s.png", {"%s.png"}},
        NameCase{"lone_percent", {}, "50%.png", {"50%.png"}},
        NameCase{"double_percent_in_a_still", {}, "a%%b.png", {"a%%b.png"}},
        NameCase{"field_with_step_is_a_still", {"--step", "3"}, "%d.png", {"%d.png"}},
        NameCase{"two_fields_make_a_still", {}, "%d-%d.png", {"%d-%d.png"}},
        NameCase{"sequence",
                 {"--from", "8", "--to", "10"},
                 "f%02d.png",
                 {"f08.png", "f09.png", "f10.png"}},
        NameCase{"percent_sign_in_a_sequence", {"--to", "1"}, "%%%d.png", {"%0.png", "%1.png"}},
        NameCase{"spaces_and_quotes", {}, "it's a \"still\".png", {"it's a \"still\".png"}},
        NameCase{"longest_name", {}, LONGEST, {LONGEST}},
        NameCase{"longest_name_replaced", {"--step", "9"}, LONGEST, {LONGEST}}),
    testkit::caseName);

// ---- Signals and deaths --------------------------------------------------------------

// Until the process has an unfinished file in `folder` open, with bytes in it.
bool waitUntilWriting(pid_t pid, const std::string& folder) {
    return pollUntil(
        [&] {
            for (const tool::OpenFile& f : tool::openFilesIn(pid, folder)) {
                if (f.size > 0) {
                    return true;
                }
            }
            return false;
        },
        15000, 5);
}

struct DeathCase : testkit::NamedCase {
    int signal;
    bool caught; // the tool's handler runs
};

class Death : public ::testing::TestWithParam<std::tuple<Temporary, DeathCase>> {};

// However the capture ends mid-file, nothing is left where a user looks, or
// anywhere else, and the old file stays as it was. Where the file was a
// hidden one, a signal that nothing can catch leaves it, and the next capture
// in the folder removes it.
TEST_P(Death, LeavesNothingBehind) {
    const auto& [temporary, c] = GetParam();
    ScratchDir dir;
    tool::writeFile(dir / "old.gif", "old");
    const pid_t pid = tool::start({"-o", dir / "old.gif"}, writingTo(temporary));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitUntilWriting(pid, dir.path())) << "never saw the file being written";
    kill(pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    std::vector<std::string> left = {"old.gif"};
    if (!c.caught) {
        ASSERT_TRUE(tool::capture({"-o", dir / "next.png", "--size", "16"}, writingTo(temporary))
                        .exited(0));
        left.insert(left.begin(), "next.png");
    }
    EXPECT_EQ(dir.names(), left);
    EXPECT_EQ(tool::readFile(dir / "old.gif"), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Death,
    ::testing::Combine(BOTH_WAYS, ::testing::Values(DeathCase{"interrupt", SIGINT, true},
                                                    DeathCase{"terminate", SIGTERM, true},
                                                    DeathCase{"hang_up", SIGHUP, true},
                                                    DeathCase{"kill", SIGKILL, false},
                                                    DeathCase{"user_signal", SIGUSR1, false},
                                                    DeathCase{"cpu_limit", SIGXCPU, false})),
    [](const auto& info) {
        return std::string(nameOf(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// A hidden file a kill left is removed by the next capture in its folder:
// only one of this user's, with the tool's name, that no live writer holds.
TEST(Death, NextCaptureRemovesOnlyFilesLeftByAKill) {
    ScratchDir dir;
    const std::vector<std::string> left = {".varnelle-capture-Ab12Cd", ".varnelle-capture-000000"};
    const std::vector<std::string> kept = {
        ".varnelle-capture-held00",   // a live capture's: it holds a lock on it
        ".varnelle-capture-toolong0", // not a name the tool makes
        ".varnelle-capture-a.b_cd",   // nor this
        ".varnelle-capture-folder",   // a folder
        ".varnelle-capture-linked"};  // a symbolic link
    for (const std::string& name : left) {
        tool::writeFile(dir / name, "left");
    }
    tool::writeFile(dir / kept[0], "held");
    tool::writeFile(dir / kept[1], "other");
    tool::writeFile(dir / kept[2], "other");
    ASSERT_EQ(mkdir((dir / kept[3]).c_str(), 0755), 0);
    ASSERT_EQ(symlink("old.gif", (dir / kept[4]).c_str()), 0);
    std::vector<std::string> expected = kept;
    if (geteuid() == 0) {
        tool::writeFile(dir / ".varnelle-capture-others", "another user's");
        ASSERT_EQ(chown((dir / ".varnelle-capture-others").c_str(), 65534, 65534), 0);
        expected.push_back(".varnelle-capture-others");
    }
    const int held = open((dir / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const tool::Result r = tool::capture({"-o", dir / "a.png", "--size", "16"});
    close(held);
    ASSERT_TRUE(r.exited(0)) << r.errors;
    expected.push_back("a.png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.names(), expected);
}

// A kill can leave a hidden file where the file system has no unnamed files.
// One left while replacing a file of mode 000 is still removed by the next
// capture in the folder, as an ordinary user (who may not open such a file):
// the hidden file is the user's own (0600) until it is put in place. A file
// put in place there keeps the mode 000 of the one it replaces.
TEST(Death, NextCaptureRemovesALeftFileWhateverItsMode) {
    ScratchDir dir;
    tool::writeFile(dir / "a.y4m", "old");
    ASSERT_EQ(chmod((dir / "a.y4m").c_str(), 0), 0);
    tool::RunOptions hidden = writingTo(Temporary::Hidden);
    hidden.unprivileged = true;
    const pid_t pid = tool::start({"-o", dir / "a.y4m", "--size", "64"}, hidden);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntilWriting(pid, dir.path())) << "never saw the file being written";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(dir.names().size(), 2u) << "no hidden file was left";
    // As a kill just before a hidden file is named leaves it, with its final
    // mode; and one of mode 000 that a live capture holds, which stays as it is.
    tool::writeFile(dir / ".varnelle-capture-zero00", "left");
    ASSERT_EQ(chmod((dir / ".varnelle-capture-zero00").c_str(), 0), 0);
    tool::writeFile(dir / ".varnelle-capture-held00", "held");
    const int held = open((dir / ".varnelle-capture-held00").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(chmod((dir / ".varnelle-capture-held00").c_str(), 0), 0);
    const tool::Result next = tool::capture({"-o", dir / "b.png", "--size", "16"}, hidden);
    close(held);
    ASSERT_TRUE(next.exited(0)) << next.errors;
    EXPECT_EQ(statOf(dir / ".varnelle-capture-held00").st_mode & 07777, 0u);
    ASSERT_EQ(unlink((dir / ".varnelle-capture-held00").c_str()), 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.y4m", "b.png"}));
    // Read as its owner may: an ordinary user running the test reads a file
    // of mode 000 only once it is given a mode that lets them.
    ASSERT_EQ(chmod((dir / "a.y4m").c_str(), 0600), 0);
    EXPECT_EQ(tool::readFile(dir / "a.y4m"), "old");
    ASSERT_EQ(chmod((dir / "a.y4m").c_str(), 0), 0);
    const tool::Result replaced =
        tool::capture({"-o", dir / "a.y4m", "--size", "16", "--to", "1"}, hidden);
    ASSERT_TRUE(replaced.exited(0)) << replaced.errors;
    EXPECT_EQ(statOf(dir / "a.y4m").st_mode & 07777, 0u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.y4m", "b.png"}));
}

// Two captures in one folder, on a file system without unnamed files: the
// second leaves the first's hidden file alone, and the first completes.
TEST(Death, NextCaptureLeavesALiveCapturesFile) {
    ScratchDir dir;
    const tool::RunOptions hidden = writingTo(Temporary::Hidden);
    const pid_t first = tool::start({"-o", dir / "a.y4m", "--size", "64"}, hidden);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitUntilWriting(first, dir.path())) << "never saw the file being written";
    kill(first, SIGSTOP); // still writing while the second runs
    const tool::Result second = tool::capture({"-o", dir / "b.png", "--size", "16"}, hidden);
    kill(first, SIGCONT);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_TRUE(second.exited(0)) << second.errors;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.y4m", "b.png"}));
    const std::string header = "YUV4MPEG2 W64 H64 F50:1 Ip A1:1 C444\n";
    EXPECT_EQ(tool::readFile(dir / "a.y4m").size(),
              header.size() + std::size_t(1041) * (6 + 64 * 64 * 3));
}

// A signal that lands just as a name changes, made to land there by strace:
// the handler sees the change whole. Before the file is in place, nothing is
// left and the old file stays; after, the new file stays, and the message
// does not say that anything unfinished was removed.
struct RaceCase : testkit::NamedCase {
    Temporary temporary;
    const char* inject; // strace's: at which call the signal comes
    bool oldFile;       // a file stands under the name before
    bool replaced;      // the new file is in place after
    const char* message;
};

class SignalRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(SignalRace, HandlerSeesTheNameWhole) {
    const RaceCase& c = GetParam();
    if (const std::string why = tool::whyNoTracer(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScratchDir dir;
    if (c.oldFile) {
        tool::writeFile(dir / "a.png", "old");
    }
    tool::RunOptions run = writingTo(c.temporary);
    run.tracer = {"strace", "-f",    "-qq", "-o", "/dev/null", "-e", "trace=linkat,rename",
                  "-e",     c.inject};
    const tool::Result r = tool::capture({"-o", dir / "a.png", "--size", "16"}, run);
    EXPECT_TRUE(r.killedBy(SIGINT)) << "status " << r.status << ": " << r.errors;
    EXPECT_EQ(r.errors, c.message);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.png"});
    const std::string after = tool::readFile(dir / "a.png");
    EXPECT_EQ(isPng(after), c.replaced);
    if (!c.replaced) {
        EXPECT_EQ(after, "old");
    }
}

// Where the file system has unnamed files, the new file is linked under its
// name, or under a hidden one and renamed over the old; where it has none, the
// hidden file is renamed.
INSTANTIATE_TEST_SUITE_P(
    Calls, SignalRace,
    ::testing::Values(
        RaceCase{"after_the_hidden_link", Temporary::Unnamed, "inject=linkat:signal=SIGINT:when=2",
                 true, false, "varnelle-capture: interrupted; unfinished files removed\n"},
        RaceCase{"after_the_rename", Temporary::Unnamed, "inject=rename:signal=SIGINT:when=1", true,
                 true, "varnelle-capture: interrupted\n"},
        RaceCase{"after_the_link_in_place", Temporary::Unnamed,
                 "inject=linkat:signal=SIGINT:when=1", false, true,
                 "varnelle-capture: interrupted\n"},
        RaceCase{"hidden_after_the_rename", Temporary::Hidden, "inject=rename:signal=SIGINT:when=1",
                 true, true, "varnelle-capture: interrupted\n"},
        RaceCase{"hidden_new_after_the_rename", Temporary::Hidden,
                 "inject=rename:signal=SIGINT:when=1", false, true,
                 "varnelle-capture: interrupted\n"}),
    testkit::caseName);

// The first child of a process, or 0.
pid_t childOf(pid_t pid) {
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    return pid_t(std::strtol(tool::readFile(path).c_str(), nullptr, 10));
}

// A shell loop of captures stops at an interrupt, because the shell sees the
// program die by it (a program that exits instead lets the loop go on).
TEST(Death, ShellLoopStopsAtTheInterrupt) {
    ScratchDir dir;
    const char* const loop = "for i in 1 2 3; do \"$0\" -o \"$1/$i.gif\"; done";
    testkit::Command command;
    command.argv = {"/bin/bash", "-c", loop, VARNELLE_CAPTURE, dir.path()};
    command.ownGroup = true;
    const pid_t shell = testkit::spawn(command);
    ASSERT_GT(shell, 0);
    setpgid(shell, shell);
    pid_t first = 0;
    ASSERT_TRUE(pollUntil([&] { return (first = childOf(shell)) > 0; }, 15000, 5))
        << "the loop never started a capture";
    ASSERT_TRUE(waitUntilWriting(first, dir.path())) << "the first capture never started writing";
    // As a terminal's Ctrl-C does: the signal goes to the whole group.
    kill(-shell, SIGINT);
    int status = 0;
    waitpid(shell, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "shell status " << status;
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "the loop went on";
}

// A write blocked on a pipe whose reader reads nothing (a stalled player)
// does not hold an interrupt up: the capture ends by it at once, where it
// would otherwise wait for the reader.
TEST(Death, AnInterruptEndsAWriteBlockedOnAPipe) {
    ScratchDir dir;
    const std::string fifo = dir / "stalled.y4m";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // kept open, never read
    ASSERT_GE(reader, 0);
    const pid_t capture = tool::start({"-o", fifo, "--size", "256"});
    ASSERT_GT(capture, 0);
    // A frame is 196 KB, more than the pipe holds: once it is full (it holds
    // whole pages, so a little less than its size), the first frame's write
    // blocks, and what is queued stops growing.
    const int holds = fcntl(reader, F_GETPIPE_SZ);
    int queued = 0, before = -1;
    ASSERT_TRUE(pollUntil(
        [&] {
            const bool still = queued == before;
            before = queued;
            return ioctl(reader, FIONREAD, &queued) == 0 && still && queued > holds / 2;
        },
        15000, 200))
        << "the pipe never filled: " << queued << " of " << holds << " bytes";
    kill(capture, SIGINT);
    int status = 0;
    const bool ended =
        pollUntil([&] { return waitpid(capture, &status, WNOHANG) == capture; }, 5000, 5);
    close(reader);
    if (!ended) {
        kill(capture, SIGKILL);
        waitpid(capture, &status, 0);
    }
    EXPECT_TRUE(ended) << "still blocked 5 s after the interrupt";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
}

// Whether the process ends within `ms`, its wait status in `status`; killed
// where it does not, so that no test leaves it running.
bool endsWithin(pid_t pid, int ms, int& status) {
    const bool ended = pollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms, 5);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return ended;
}

// Whether a thread of the process waits in the open of a named pipe that
// nobody reads.
bool heldAtAFifo(pid_t pid) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ignored)) {
        if (tool::readFile(task.path() / "wchan") == "wait_for_partner") {
            return true;
        }
    }
    return false;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a hidden file, a frame written aside, is in `dir`.
bool hiddenFileIn(const ScratchDir& dir) {
    const std::vector<std::string> names = dir.names();
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.rfind(".varnelle-capture-", 0) == 0;
    });
}

// The line that a cleanup signal's end says, where it removed unfinished
// files or not.
std::string endLine(int signal, bool removed) {
    const char* word = signal == SIGINT   ? "interrupted"
                       : signal == SIGHUP ? "hung up"
                                          : "terminated";
    return std::string("varnelle-capture: ") + word +
           (removed ? "; unfinished files removed" : "") + "\n";
}

// A run held up where there is no write to interrupt, in the open of a named
// pipe that nobody reads: a worker opening a sequence's frame (its signals
// are blocked), or the main thread opening the output. SIGINT and SIGTERM
// end it all the same, within a second or so (the last resort, which waits
// no longer for a thread held up), dying by the signal with one line that
// says so, the frames put in place kept and nothing unfinished left.
// (The frames after the held-up one wait for their turn to be named: they
// are unfinished, and where they are hidden files, the last resort removes
// them.)
struct HeldUpCase : testkit::NamedCase {
    const char* output; // in the scratch folder
    const char* fifo;   // the named pipe there
    bool worker;        // held up on a worker, with frames in flight to remove
};

class HeldUp : public ::testing::TestWithParam<std::tuple<Temporary, HeldUpCase, int>> {};

TEST_P(HeldUp, ASignalEndsTheRunWithinASecond) {
    const auto& [temporary, c, signal] = GetParam();
    ScratchDir dir, streams;
    ASSERT_EQ(mkfifo((dir / c.fifo).c_str(), 0644), 0);
    // Processors enough for frames after the held-up one to be written.
    tool::RunOptions run = writingTo(temporary);
    run.preload = tool::withShim({}).preload;
    run.environment.emplace_back("VARNELLE_SHIM_PROCESSORS", "4");
    run.stderrTo = streams / "errors";
    const pid_t pid = tool::start({"-o", dir / c.output, "--size", "64", "--to", "10"}, run);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pollUntil([&] { return heldAtAFifo(pid); }, 15000, 5)) << "never held up";
    if (c.worker && temporary == Temporary::Hidden) {
        // Once the frames before it are in place, a hidden file is one after it.
        ASSERT_TRUE(
            pollUntil([&] { return isFile(dir / "0002.png") && hiddenFileIn(dir); }, 15000, 5))
            << "no frame after the held-up one was begun";
    }
    kill(pid, signal);
    int status = 0;
    const bool ended = endsWithin(pid, 5000, status);
    ASSERT_TRUE(ended) << "still running 5 s after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    const std::string said =
        std::string("varnelle-capture: ") + (signal == SIGINT ? "interrupted" : "terminated");
    const std::string errors = tool::readFile(streams / "errors");
    if (c.worker) {
        EXPECT_TRUE(errors == said + "\n" || errors == said + "; unfinished files removed\n")
            << errors;
        // The frames put in place before it, from the first with no gap, and the pipe.
        std::vector<std::string> names = dir.names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "0003.png");
        names.pop_back();
        EXPECT_LE(names.size(), 3u);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(names[i], "000" + std::to_string(i) + ".png");
        }
    } else {
        EXPECT_EQ(errors, said + "\n");
        EXPECT_EQ(dir.names(), std::vector<std::string>{c.fifo});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fifos, HeldUp,
    ::testing::Combine(BOTH_WAYS,
                       ::testing::Values(HeldUpCase{"sequence_frame", "%04d.png", "0003.png", true},
                                         HeldUpCase{"gif", "a.gif", "a.gif", false},
                                         HeldUpCase{"stream", "a.y4m", "a.y4m", false}),
                       ::testing::Values(SIGINT, SIGTERM)),
    [](const auto& info) {
        return std::string(nameOf(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name +
               (std::get<2>(info.param) == SIGINT ? "_interrupt" : "_terminate");
    });

// The last resort is a timer, which the signal's handler sets: whether
// SIGALRM was blocked in the mask the process was given, or ignored, or
// both, a run held up at a worker's named pipe ends within a few seconds, by
// the signal, with its one line, and with nothing unfinished left (the frames
// after the held-up one are hidden files).
struct AlarmCase : testkit::NamedCase {
    std::vector<int> blocked, ignored; // as the process starts
};

class LastResortTimer : public ::testing::TestWithParam<AlarmCase> {};

TEST_P(LastResortTimer, EndsTheRunWhateverSigalrmWasGiven) {
    const AlarmCase& c = GetParam();
    ScratchDir dir, streams;
    ASSERT_EQ(mkfifo((dir / "0003.png").c_str(), 0644), 0);
    tool::RunOptions run =
        tool::withShim({{"VARNELLE_SHIM_NO_TMPFILE", "1"}, {"VARNELLE_SHIM_PROCESSORS", "4"}});
    run.blocked = c.blocked;
    run.ignored = c.ignored;
    run.stderrTo = streams / "errors";
    const pid_t pid = tool::start({"-o", dir / "%04d.png", "--size", "64", "--to", "10"}, run);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pollUntil([&] { return heldAtAFifo(pid); }, 15000, 5)) << "never held up";
    ASSERT_TRUE(pollUntil([&] { return isFile(dir / "0002.png") && hiddenFileIn(dir); }, 15000, 5))
        << "no frame after the held-up one was begun";
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, 5000, status)) << "still running 5 s after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_EQ(tool::readFile(streams / "errors"), endLine(SIGINT, true));
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"0000.png", "0001.png", "0002.png", "0003.png"}));
}

INSTANTIATE_TEST_SUITE_P(Masks, LastResortTimer,
                         ::testing::Values(AlarmCase{"as_given", {}, {}},
                                           AlarmCase{"blocked", {SIGALRM}, {}},
                                           AlarmCase{"ignored", {}, {SIGALRM}},
                                           AlarmCase{"blocked_and_ignored", {SIGALRM}, {SIGALRM}}),
                         testkit::caseName);

// A SIGALRM that the process was given before any signal, with SIGALRM
// blocked (as a parent that waits for its own timer by sigwait leaves it):
// one already pending, or a timer left running across the exec. It is no
// deadline: the run goes on to its end, writes the whole output, and says
// nothing.
struct GivenAlarmCase : testkit::NamedCase {
    bool pending; // raised before the exec; else a timer that fires after it
};

class GivenAlarm : public ::testing::TestWithParam<GivenAlarmCase> {};

TEST_P(GivenAlarm, EndsNoRunBeforeAnySignal) {
    ScratchDir dir;
    tool::RunOptions run;
    run.blocked = {SIGALRM};
    if (GetParam().pending) {
        run.raised = {SIGALRM};
    } else {
        run.alarmMs = 1; // before the program has its handlers
    }
    const tool::Result r = tool::capture({"-o", dir / "a.y4m", "--size", "16", "--to", "4"}, run);
    EXPECT_TRUE(r.exited(0)) << "status " << r.status;
    EXPECT_EQ(r.errors, "");
    // The header's line, then five frames of "FRAME\n" and 16 x 16 x 3 bytes.
    const std::string header = "YUV4MPEG2 W16 H16 F50:1 Ip A1:1 C444\n";
    EXPECT_EQ(tool::readFile(dir / "a.y4m").size(),
              header.size() + std::size_t(5 * (6 + 16 * 16 * 3)));
}

INSTANTIATE_TEST_SUITE_P(Alarms, GivenAlarm,
                         ::testing::Values(GivenAlarmCase{"pending", true},
                                           GivenAlarmCase{"timer_left_running", false}),
                         testkit::caseName);

// Once a signal is seen, a second one of another kind ends the run at once,
// by itself, as a second of the same kind does: here well before the last
// resort, which would end it by the first.
TEST(HeldUp, ASecondSignalOfAnotherKindEndsItAtOnce) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "0003.png").c_str(), 0644), 0);
    const pid_t pid = tool::start({"-o", dir / "%04d.png", "--size", "64", "--to", "10"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pollUntil([&] { return heldAtAFifo(pid); }, 15000, 5)) << "never held up";
    kill(pid, SIGINT);
    usleep(100 * 1000);
    kill(pid, SIGTERM);
    int status = 0;
    const bool ended = endsWithin(pid, 5000, status);
    ASSERT_TRUE(ended) << "still running 5 s after the signals";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

// An interrupt at a moment of the end, made to last by the shim: while the
// last data is synced, it is said on one line, the interrupt's (not as a
// failed write as well), and the old file stays; as the process exits, once
// the capture is done, it still ends the process by the signal, as a shell
// loop expects (it goes on after a program that exits 0), with the new file
// whole in place.
struct MomentCase : testkit::NamedCase {
    const char* seam; // the shim's variable, whose file says the moment has come
    const char* output;
    const char* message;
    bool replaced; // the new file is in place after
};

class AtTheEnd : public ::testing::TestWithParam<MomentCase> {};

// The folder holds the output alone: the new file in place where `replaced`,
// else the old one ("old") as it was.
void expectOnlyTheOutput(const ScratchDir& dir, const std::string& output, bool replaced) {
    EXPECT_EQ(dir.names(), std::vector<std::string>{output});
    const std::string after = tool::readFile(dir / output);
    if (replaced) {
        EXPECT_GT(after.size(), 100u);
    } else {
        EXPECT_EQ(after, "old");
    }
}

TEST_P(AtTheEnd, AnInterruptIsSaidOnceAndEndsTheProcess) {
    const MomentCase& c = GetParam();
    ScratchDir dir, marks, streams;
    tool::writeFile(dir / c.output, "old");
    tool::RunOptions run = tool::withShim({{c.seam, marks / "moment"}});
    run.stderrTo = streams / "errors";
    const bool still = std::string(c.output) == "a.png";
    const pid_t pid =
        tool::start({"-o", dir / c.output, "--size", "16", still ? "--step" : "--to", "3"}, run);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pollUntil([&] { return access((marks / "moment").c_str(), F_OK) == 0; }, 30000, 2))
        << "the moment never came";
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_EQ(tool::readFile(streams / "errors"), c.message);
    expectOnlyTheOutput(dir, c.output, c.replaced);
}

const char* const INTERRUPTED_REMOVED = "varnelle-capture: interrupted; unfinished files removed\n";

INSTANTIATE_TEST_SUITE_P(
    Moments, AtTheEnd,
    ::testing::Values(MomentCase{"last_sync_stream", "VARNELLE_SHIM_SLOW_FSYNC", "a.y4m",
                                 INTERRUPTED_REMOVED, false},
                      MomentCase{"last_sync_gif", "VARNELLE_SHIM_SLOW_FSYNC", "a.gif",
                                 INTERRUPTED_REMOVED, false},
                      MomentCase{"last_sync_still", "VARNELLE_SHIM_SLOW_FSYNC", "a.png",
                                 INTERRUPTED_REMOVED, false},
                      MomentCase{"exit_still", "VARNELLE_SHIM_SLOW_EXIT", "a.png",
                                 "varnelle-capture: interrupted\n", true},
                      MomentCase{"exit_gif", "VARNELLE_SHIM_SLOW_EXIT", "a.gif",
                                 "varnelle-capture: interrupted\n", true}),
    testkit::caseName);

// Whether `signal` is pending for the process, or for its main thread.
bool isPending(pid_t pid, int signal) {
    std::istringstream status(tool::readFile("/proc/" + std::to_string(pid) + "/status"));
    bool pending = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            const unsigned long long set = std::strtoull(line.c_str() + 7, nullptr, 16);
            pending = pending || ((set >> (signal - 1)) & 1);
        }
    }
    return pending;
}

// Sends `first`, then `second` once the first has been taken by a handler
// (or after a while, if none takes it), so that the second is one that
// comes after the first: as GNU timeout sends SIGTERM to the program and
// then to its group, or a user presses Ctrl-C twice.
void sendTwo(pid_t pid, int first, int second) {
    kill(pid, first);
    pollUntil([&] { return !isPending(pid, first); }, 5000, 1);
    kill(pid, second);
}

// Two signals, the second once the first has come, at moments that the
// shim makes last: as the first hidden file is made (where unnamed files are
// refused, the file itself; else the hidden name that the file is linked
// under to replace the old one), while the last data is synced, while the
// frames are drawn, and as the process exits once the file is in place.
// Whichever ends the run, and however fast, the run dies by one of the two
// and says so on one line, its own; it leaves nothing unfinished, and the
// old file stays as it was, unless the new one was in place already.
struct TwoSignalsCase : testkit::NamedCase {
    const char* seam; // the shim's variable whose file says the moment has come,
                      // or none: once the file has bytes in it
    std::vector<std::string> args;
    const char* output; // a file that is there before, with "old" in it
    bool replaced;      // the new file is in place after
};

struct SignalPair {
    const char* name;
    int first, second;
};

class TwoSignals
    : public ::testing::TestWithParam<std::tuple<Temporary, TwoSignalsCase, SignalPair>> {};

TEST_P(TwoSignals, EndTheRunOnceWithOneLine) {
    const auto& [temporary, c, pair] = GetParam();
    ScratchDir dir, marks, streams;
    tool::writeFile(dir / c.output, "old");
    tool::RunOptions run = writingTo(temporary);
    run.preload = tool::withShim({}).preload;
    if (c.seam) {
        run.environment.emplace_back(c.seam, marks / "moment");
    }
    run.stderrTo = streams / "errors";
    const pid_t pid = tool::start(tool::inFolder(c.args, dir), run);
    ASSERT_GT(pid, 0);
    if (c.seam) {
        ASSERT_TRUE(
            pollUntil([&] { return access((marks / "moment").c_str(), F_OK) == 0; }, 30000, 2))
            << "the moment never came";
    } else {
        ASSERT_TRUE(waitUntilWriting(pid, dir.path())) << "never saw the file being written";
    }
    sendTwo(pid, pair.first, pair.second);
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, 15000, status)) << "still running 15 s after the signals";
    ASSERT_TRUE(WIFSIGNALED(status) &&
                (WTERMSIG(status) == pair.first || WTERMSIG(status) == pair.second))
        << "status " << status;
    EXPECT_EQ(tool::readFile(streams / "errors"), endLine(WTERMSIG(status), !c.replaced));
    expectOnlyTheOutput(dir, c.output, c.replaced);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, TwoSignals,
    ::testing::Combine(
        BOTH_WAYS,
        ::testing::Values(TwoSignalsCase{"hidden_file_made",
                                         "VARNELLE_SHIM_SLOW_HIDDEN",
                                         {"-o", "@/a.y4m", "--size", "16", "--to", "3"},
                                         "a.y4m",
                                         false},
                          TwoSignalsCase{"last_sync",
                                         "VARNELLE_SHIM_SLOW_FSYNC",
                                         {"-o", "@/a.y4m", "--size", "16", "--to", "3"},
                                         "a.y4m",
                                         false},
                          TwoSignalsCase{"drawing", nullptr, {"-o", "@/a.gif"}, "a.gif", false},
                          TwoSignalsCase{"exit",
                                         "VARNELLE_SHIM_SLOW_EXIT",
                                         {"-o", "@/a.png", "--size", "16"},
                                         "a.png",
                                         true}),
        ::testing::Values(SignalPair{"same_kind", SIGTERM, SIGTERM},
                          SignalPair{"other_kind", SIGINT, SIGTERM})),
    [](const auto& info) {
        return std::string(nameOf(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name +
               "_" + std::get<2>(info.param).name;
    });

// A cleanup signal ignored when the tool starts (as nohup leaves SIGHUP, and a
// shell a background job's SIGINT) stays ignored for the whole run: sent
// while the last data is synced, it changes nothing, and the file is the one a
// run without it writes. Either of the other two ends the run as ever. The
// same holds in the image that the run starts afresh without renderers (the
// shim refuses Mesa's threads before the exec only), which inherits the
// dispositions the first image left.
struct IgnoredCase : testkit::NamedCase {
    int ignored; // when it starts
    int sent;    // while the last data is synced
};

class IgnoredAtEntry : public ::testing::TestWithParam<std::tuple<IgnoredCase, bool>> {};

TEST_P(IgnoredAtEntry, StaysIgnored) {
    const auto& [c, afresh] = GetParam();
    ScratchDir dir, reference, marks, streams;
    const std::vector<std::string> args = {"--size", "16", "--to", "3"};
    std::vector<std::string> referenceArgs = {"-o", reference / "a.y4m"};
    referenceArgs.insert(referenceArgs.end(), args.begin(), args.end());
    ASSERT_TRUE(tool::capture(referenceArgs).exited(0));
    tool::writeFile(dir / "a.y4m", "old");
    std::vector<std::pair<std::string, std::string>> settings = {
        {"VARNELLE_SHIM_SLOW_FSYNC", marks / "moment"}};
    if (afresh) {
        settings.insert(settings.end(), {{"VARNELLE_SHIM_PROCESSORS", "4"},
                                         {"VARNELLE_SHIM_NO_RENDERERS", "first"},
                                         {"VARNELLE_SHIM_STARTS", marks / "starts"}});
    }
    tool::RunOptions run = tool::withShim(settings);
    run.ignored = {c.ignored};
    run.stderrTo = streams / "errors";
    std::vector<std::string> runArgs = {"-o", dir / "a.y4m"};
    runArgs.insert(runArgs.end(), args.begin(), args.end());
    const pid_t pid = tool::start(runArgs, run);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pollUntil([&] { return access((marks / "moment").c_str(), F_OK) == 0; }, 30000, 2))
        << "the moment never came";
    kill(pid, c.sent);
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, 15000, status)) << "still running 15 s after the signal";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.y4m"});
    if (afresh) {
        EXPECT_EQ(tool::readFile(marks / "starts"), "LP_NUM_THREADS unset\nLP_NUM_THREADS=0\n")
            << "not started afresh";
    }
    const std::string errors = tool::readFile(streams / "errors");
    if (c.sent == c.ignored) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(errors, "");
        EXPECT_TRUE(tool::readFile(dir / "a.y4m") == tool::readFile(reference / "a.y4m"))
            << "not the bytes that a run without the signal writes";
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sent) << "status " << status;
        EXPECT_EQ(errors, endLine(c.sent, true));
        EXPECT_EQ(tool::readFile(dir / "a.y4m"), "old");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, IgnoredAtEntry,
    ::testing::Combine(::testing::Values(IgnoredCase{"interrupt", SIGINT, SIGINT},
                                         IgnoredCase{"terminate", SIGTERM, SIGTERM},
                                         IgnoredCase{"hang_up", SIGHUP, SIGHUP},
                                         IgnoredCase{"interrupt_then_terminate", SIGINT, SIGTERM},
                                         IgnoredCase{"terminate_then_hang_up", SIGTERM, SIGHUP},
                                         IgnoredCase{"hang_up_then_interrupt", SIGHUP, SIGINT}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_afresh" : "");
    });

// Nor does another signal's coming change that: under nohup, a hang-up that
// follows an interrupt is still ignored, and the run ends by the interrupt
// (here by the last resort, as a worker is held up at a named pipe), well
// after the hang-up.
TEST(IgnoredAtEntry, StaysIgnoredOnceAnotherHasCome) {
    ScratchDir dir, streams;
    ASSERT_EQ(mkfifo((dir / "0003.png").c_str(), 0644), 0);
    tool::RunOptions run;
    run.ignored = {SIGHUP};
    run.stderrTo = streams / "errors";
    const pid_t pid = tool::start({"-o", dir / "%04d.png", "--size", "64", "--to", "10"}, run);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pollUntil([&] { return heldAtAFifo(pid); }, 15000, 5)) << "never held up";
    kill(pid, SIGINT);
    usleep(100 * 1000);
    kill(pid, SIGHUP);
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, 5000, status)) << "still running 5 s after the signals";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    const std::string errors = tool::readFile(streams / "errors");
    EXPECT_TRUE(errors == endLine(SIGINT, false) || errors == endLine(SIGINT, true)) << errors;
}

// ---- Sequences --------------------------------------------------------------------

// The steps of a sequence's files in `dir`, named %04d.png, in order.
std::vector<long> stepsIn(const ScratchDir& dir) {
    std::vector<long> steps;
    for (const std::string& name : dir.names()) {
        EXPECT_EQ(name.size(), 8u) << "not a frame: " << name;
        steps.push_back(std::strtol(name.c_str(), nullptr, 10));
    }
    return steps;
}

// However a sequence is ended, the files it leaves are its frames from the
// first with no gap, and --from resumes it: here one frame's sync takes a
// second (the shim) while the encoders finish those after it, and a kill
// comes in that second. The resumed sequence is the whole one.
TEST(Sequence, AKilledRunKeepsAWholeRunFromTheFirstAndResumes) {
    ScratchDir dir, marks;
    const std::vector<std::string> args = {"-o", dir / "%04d.png", "--size", "32", "--to", "120"};
    // Three encoders, as on a machine with three processors.
    const pid_t pid =
        tool::start(args, tool::withShim({{"VARNELLE_SHIM_PROCESSORS", "3"},
                                          {"VARNELLE_SHIM_SLOW_FSYNC", marks / "slow"}}));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pollUntil([&] { return access((marks / "slow").c_str(), F_OK) == 0; }, 15000, 2))
        << "no frame was synced";
    usleep(300 * 1000); // the frames after it are encoded and synced meanwhile
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::vector<long> kept = stepsIn(dir);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i], long(i)) << "a gap before frame " << kept[i];
    }
    std::vector<std::string> resumed = args;
    resumed.insert(resumed.end(), {"--from", std::to_string(kept.size())});
    ASSERT_TRUE(tool::capture(resumed).exited(0));
    ScratchDir whole;
    ASSERT_TRUE(tool::capture({"-o", whole / "%04d.png", "--size", "32", "--to", "120"}).exited(0));
    ASSERT_EQ(dir.names(), whole.names());
    for (const std::string& name : whole.names()) {
        EXPECT_TRUE(tool::readFile(dir / name) == tool::readFile(whole / name)) << name;
    }
}

// ---- Pipes --------------------------------------------------------------------------

// A reader that stops early (head, a player closed, ffmpeg -t): the tool ends
// quietly by SIGPIPE, as a shell expects of a program in a pipe.
TEST(Pipes, ClosedStandardOutputEndsQuietlyBySigpipe) {
    for (const char* size : {"16", "64"}) { // the header alone, or frames too
        SCOPED_TRACE(std::string("size ") + size);
        tool::RunOptions run;
        run.closedStdout = true;
        const tool::Result r = tool::capture({"-o", "-", "--size", size, "--to", "3"}, run);
        EXPECT_TRUE(r.killedBy(SIGPIPE)) << "status " << r.status << ": " << r.errors;
        EXPECT_EQ(r.errors, "");
    }
}

// A pipe under a name the user gave is an output like a file: its reader
// going away is an error that names it.
TEST(Pipes, NamedPipeWhoseReaderGoesIsAnError) {
    ScratchDir dir;
    const std::string fifo = dir / "f.y4m";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread reader([&fifo] {
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char some[100];
        ssize_t ignored = read(fd, some, sizeof some);
        (void)ignored;
        close(fd);
    });
    const tool::Result r = tool::capture({"-o", fifo, "--size", "64"});
    reader.join();
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
    EXPECT_EQ(r.errors, "varnelle-capture: cannot write " + fifo + ": Broken pipe\n");
}

// A name that leads through /proc to a pipe (/dev/stdout, with standard
// output a pipe) is written in place, into the pipe: the bytes that "-"
// writes there.
TEST(Pipes, ALinkToStandardOutputWritesIntoThePipe) {
    ScratchDir dir;
    ASSERT_EQ(symlink("/dev/stdout", (dir / "out.y4m").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/fd/1", (dir / "fd.y4m").c_str()), 0);
    tool::RunOptions run;
    run.stdoutPipe = true;
    const tool::Result dash = tool::capture({"-o", "-", "--size", "16", "--to", "1"}, run);
    ASSERT_TRUE(dash.exited(0)) << dash.errors;
    ASSERT_GT(dash.output.size(), 1000u);
    for (const char* name : {"out.y4m", "fd.y4m"}) {
        SCOPED_TRACE(name);
        const tool::Result r = tool::capture({"-o", dir / name, "--size", "16", "--to", "1"}, run);
        EXPECT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
        EXPECT_TRUE(r.output == dash.output) << r.output.size() << " bytes";
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"fd.y4m", "out.y4m"}));
}

// Standard output under another name is standard output: where its reader
// stops early, the capture ends quietly by SIGPIPE, as for "-".
TEST(Pipes, ALinkToAClosedStandardOutputEndsQuietlyBySigpipe) {
    ScratchDir dir;
    ASSERT_EQ(symlink("/dev/stdout", (dir / "out.y4m").c_str()), 0);
    tool::RunOptions run;
    run.closedStdout = true;
    const tool::Result r = tool::capture({"-o", dir / "out.y4m", "--size", "64", "--to", "3"}, run);
    EXPECT_TRUE(r.killedBy(SIGPIPE)) << "status " << r.status << ": " << r.errors;
    EXPECT_EQ(r.errors, "");
}

// ---- Syncing -------------------------------------------------------------------------

// One line of the shim's log: "fsync INODE file|folder" or "name INODE PATH".
struct Logged {
    std::string what;
    unsigned long long inode = 0;
    std::string rest;
};

std::vector<Logged> readLog(const std::string& path) {
    std::vector<Logged> lines;
    std::istringstream in(tool::readFile(path));
    Logged l;
    while (in >> l.what >> l.inode >> l.rest) {
        lines.push_back(l);
    }
    return lines;
}

struct SyncCase : testkit::NamedCase {
    std::vector<std::string> args; // "@" for the folder
    std::string existing;          // a file that stands under a name the run writes
};

class Syncing : public ::testing::TestWithParam<std::tuple<Temporary, SyncCase>> {};

// Every file's data is synced before it gets its name, and its folder after,
// so that a power cut leaves the old file or the whole new one.
TEST_P(Syncing, DataBeforeTheNameAndTheFolderAfter) {
    const auto& [temporary, c] = GetParam();
    ScratchDir dir, logs;
    tool::writeFile(dir / c.existing, "old");
    tool::RunOptions run = writingTo(temporary);
    run.environment.emplace_back("VARNELLE_SHIM_FILE_LOG", logs / "log");
    run.preload = VARNELLE_CAPTURE_SHIM;
    const tool::Result r = tool::capture(tool::inFolder(c.args, dir), run);
    ASSERT_TRUE(r.exited(0)) << r.errors;
    const std::vector<Logged> log = readLog(logs / "log");
    const unsigned long long folder = statOf(dir.path()).st_ino;
    ASSERT_FALSE(dir.names().empty());
    for (const std::string& name : dir.names()) {
        SCOPED_TRACE(name);
        const auto named = std::find_if(log.begin(), log.end(), [&](const Logged& l) {
            return l.what == "name" && l.rest == dir / name;
        });
        ASSERT_NE(named, log.end()) << "never named";
        EXPECT_NE(std::find_if(log.begin(), named,
                               [&](const Logged& l) {
                                   return l.what == "fsync" && l.inode == named->inode &&
                                          l.rest == "file";
                               }),
                  named)
            << "named before its data was synced";
        EXPECT_NE(std::find_if(named, log.end(),
                               [&](const Logged& l) {
                                   return l.what == "fsync" && l.inode == folder &&
                                          l.rest == "folder";
                               }),
                  log.end())
            << "its folder was not synced after";
    }
}

// A sync that fails (EIO, a failing disk): one line naming the file and the
// reason, the old file as it was, nothing else left.
TEST_P(Syncing, AFailedSyncLeavesTheOldFile) {
    const auto& [temporary, c] = GetParam();
    ScratchDir dir;
    tool::writeFile(dir / c.existing, "old");
    tool::RunOptions run = writingTo(temporary);
    run.environment.emplace_back("VARNELLE_SHIM_FAIL_FSYNC", "1");
    run.preload = VARNELLE_CAPTURE_SHIM;
    const tool::Result r = tool::capture(tool::inFolder(c.args, dir), run);
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
    EXPECT_NE(r.errors.find(dir / c.existing + ": Input/output error"), std::string::npos)
        << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    EXPECT_EQ(dir.names(), std::vector<std::string>{c.existing});
    EXPECT_EQ(tool::readFile(dir / c.existing), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, Syncing,
    ::testing::Combine(
        BOTH_WAYS,
        ::testing::Values(
            SyncCase{"still", {"-o", "@/a.png", "--size", "16"}, "a.png"},
            SyncCase{"gif", {"-o", "@/a.gif", "--size", "16", "--to", "5"}, "a.gif"},
            SyncCase{"stream", {"-o", "@/a.y4m", "--size", "16", "--to", "5"}, "a.y4m"},
            SyncCase{"video", {"-o", "@/a.webm", "--size", "16", "--to", "5"}, "a.webm"},
            SyncCase{"sequence", {"-o", "@/%d.png", "--size", "16", "--to", "5"}, "0.png"})),
    [](const auto& info) {
        return std::string(nameOf(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// ---- Descriptors -------------------------------------------------------------------

// With 0, 1 and 2 closed at start, they are /dev/null while it runs, so that
// neither its messages nor anything else land in the output.
TEST(Descriptors, ClosedStandardOnesAreReopenedOnDevNull) {
    ScratchDir dir;
    tool::RunOptions run;
    run.closedStandard = true;
    const pid_t pid = tool::start({"-o", dir / "a.gif"}, run);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitUntilWriting(pid, dir.path())) << "never saw the file being written";
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(tool::descriptorTarget(pid, fd), "/dev/null") << "descriptor " << fd;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// ---- The terminal -------------------------------------------------------------------

// The lines as a terminal shows them: split at \r and \n, with the clearing
// of the line's end taken out.
std::vector<std::string> shownLines(std::string screen) {
    for (std::size_t at; (at = screen.find("\033[K")) != std::string::npos;) {
        screen.erase(at, 3);
    }
    std::vector<std::string> lines(1);
    for (char c : screen) {
        if (c == '\r' || c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

// Whether `line` is a line of the bar, made of whole fields, each as it is
// drawn at any width: [####....] 37/1041 frames  25.0 fps  0:40 left
bool isBarLine(const std::string& line) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) {
            ++at;
        }
        return at > from;
    };
    const auto word = [&](const std::string& w) {
        if (line.compare(at, w.size(), w) != 0) {
            return false;
        }
        at += w.size();
        return true;
    };
    if (word("[")) {
        const std::size_t end = line.find("] ", at);
        if (end == std::string::npos || end - at < 5 || end - at > 30 ||
            line.find_first_not_of("#.", at) != end) {
            return false;
        }
        at = end + 2;
    }
    if (!digits() || !word("/") || !digits()) {
        return false;
    }
    word(" frames");
    const std::size_t beforeSpeed = at;
    if (!(word("  ") && digits() && word(".") && digits() && word(" fps"))) {
        at = beforeSpeed;
    }
    const std::size_t beforeClock = at;
    if (!(word("  ") && (word("--:--") || (digits() && word(":") && digits())) &&
          (word(" left") || word(" taken")))) {
        at = beforeClock;
    }
    return at == line.size();
}

TEST(Terminal, ProgressFitsTheWidthAndEndsSayingWhatWasWritten) {
    for (int columns : {40, 80, 20, 30, 12}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        ScratchDir dir;
        const tool::TerminalResult r =
            tool::onTerminal({"-o", dir / "a.gif", "--size", "64", "--to", "400"}, columns);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.screen;
        const std::vector<std::string> lines = shownLines(r.screen);
        for (const std::string& line : lines) {
            if (line.rfind("wrote ", 0) != 0 &&
                !line.empty()) { // the last line is text, and may wrap
                EXPECT_LT(int(line.size()), columns) << "'" << line << "'";
                EXPECT_TRUE(isBarLine(line)) << "'" << line << "'";
            }
        }
        const long size = long(tool::readFile(dir / "a.gif").size());
        // The last words on the screen: the file, the frames and the size.
        std::string last;
        for (const std::string& line : lines) {
            if (!line.empty()) {
                last = line;
            }
        }
        EXPECT_EQ(last.rfind("wrote " + dir / "a.gif" + ": 401 frames, ", 0), 0u) << last;
        EXPECT_NE(last.find(" KB"), std::string::npos) << last << " for " << size << " bytes";
        EXPECT_NE(r.screen.find(columns >= 20 ? "401/401 frames" : "401/401"), std::string::npos)
            << r.screen;
    }
}

// A still is one frame: no bar, only the line saying what was written.
TEST(Terminal, StillShowsNoBar) {
    ScratchDir dir;
    const tool::TerminalResult r = tool::onTerminal({"-o", dir / "a.png", "--size", "16"}, 80);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.screen;
    const std::string size = std::to_string(tool::readFile(dir / "a.png").size());
    EXPECT_EQ(r.screen, "wrote " + dir / "a.png" + ": 1 frame, " + size + " bytes\r\n");
}

// A terminal that cannot redraw a line (TERM=dumb, as an editor's shell is)
// gets no bar, only the line saying what was written.
TEST(Terminal, DumbTerminalShowsNoBar) {
    ScratchDir dir;
    tool::RunOptions run;
    run.environment = {{"TERM", "dumb"}};
    const tool::TerminalResult r =
        tool::onTerminal({"-o", dir / "a.gif", "--size", "16", "--to", "40"}, 80, 0, run);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.screen;
    EXPECT_EQ(r.screen.rfind("wrote " + dir / "a.gif" + ": 41 frames, ", 0), 0u) << r.screen;
    EXPECT_EQ(r.screen.find('\r'), r.screen.size() - 2) << r.screen; // only the line's own end
    EXPECT_EQ(r.screen.find("\033["), std::string::npos) << r.screen;
}

// After a write error the bar ends at the frames written, short of those
// asked, and the error has a line of its own.
TEST(Terminal, BarEndsAtTheFramesWrittenAfterAWriteError) {
    for (const char* name : {"a.gif", "a.y4m"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        tool::RunOptions run;
        run.limits = {{RLIMIT_FSIZE, 64 << 10}};
        const tool::TerminalResult r =
            tool::onTerminal({"-o", dir / name, "--size", "64"}, 80, 0, run);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.screen;
        const std::vector<std::string> lines = shownLines(r.screen);
        std::string bar, error;
        for (const std::string& line : lines) {
            if (isBarLine(line)) {
                bar = line;
            } else if (!line.empty()) {
                error = line;
            }
        }
        const std::size_t counts = bar.find("/1041 frames");
        ASSERT_NE(counts, std::string::npos) << bar;
        const std::size_t from = bar.find_last_of("] ", counts);
        const long done =
            std::strtol(bar.c_str() + (from == std::string::npos ? 0 : from + 1), nullptr, 10);
        EXPECT_LT(done, 1041) << bar;
        EXPECT_NE(bar.find("taken"), std::string::npos) << bar;
        EXPECT_EQ(error, "varnelle-capture: cannot write " + dir / name + ": File too large");
        EXPECT_EQ(dir.names(), std::vector<std::string>{});
    }
}

TEST(Terminal, InterruptMessageHasALineOfItsOwn) {
    ScratchDir dir;
    const tool::TerminalResult r = tool::onTerminal({"-o", dir / "a.gif"}, 80, SIGINT);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << "status " << r.status;
    const std::size_t at = r.screen.find("varnelle-capture: interrupted");
    ASSERT_NE(at, std::string::npos) << r.screen;
    ASSERT_GT(at, 0u);
    EXPECT_EQ(r.screen[at - 1], '\n') << r.screen;
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(Terminal, StreamIsNotWrittenIntoATerminal) {
    const tool::TerminalResult r = tool::onTerminal({"-o", "-", "--size", "16", "--to", "2"}, 80);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << "status " << r.status;
    EXPECT_NE(r.screen.find("standard output is a terminal"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("YUV4MPEG2"), std::string::npos) << "the stream reached the terminal";
}

} // namespace
