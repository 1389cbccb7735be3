// files_test.cpp - what varnelle-capture promises of the files it writes, at
// every edge: replaced files and links, names, signals, closed descriptors
// and the terminal
#include "testkit/child_process.h"
#include "testkit/poll_until.h"
#include "tests/capture/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tool::ScratchDir;

const char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";

bool isPng(const std::string& bytes) {
    return bytes.compare(0, 8, PNG_SIGNATURE) == 0;
}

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
struct ReplaceCase {
    const char* name;
    void (*before)(const ScratchDir&);
    void (*after)(const ScratchDir&);
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << c.name;
}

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

class Replacing : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(Replacing, FollowsOneRule) {
    const ReplaceCase& c = GetParam();
    ScratchDir dir;
    c.before(dir);
    const tool::Result r = tool::capture({"-o", dir / "a.png", "--size", "32", "--step", "500"});
    ASSERT_TRUE(r.exited(0)) << r.errors;
    c.after(dir);
    for (const std::string& name : dir.names()) {
        EXPECT_EQ(name.find("/."), std::string::npos) << "left behind: " << name;
        EXPECT_NE(name[0], '.') << "left behind: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replacing,
    ::testing::Values(ReplaceCase{"private_file_stays_private", privateFile, keptPrivate},
                      ReplaceCase{"owner_group_and_mode_kept", othersFile, keptOwner},
                      ReplaceCase{"link_written_through", linkToFile, wroteThroughLink},
                      ReplaceCase{"chain_of_links", chainOfLinks, wroteThroughChain},
                      ReplaceCase{"dangling_link_makes_its_target", danglingLink, madeTheTarget},
                      ReplaceCase{"link_to_a_device", linkToNull, nullStays},
                      ReplaceCase{"hard_link", hardLink, otherNameKeepsOld}),
    [](const auto& info) { return std::string(info.param.name); });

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
struct NameCase {
    const char* name;
    std::vector<std::string> args; // after -o NAME
    std::string given;             // the output's name
    std::vector<std::string> made; // the files it must make
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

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
    [](const auto& info) { return std::string(info.param.name); });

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

struct DeathCase {
    const char* name;
    int signal;
};

void PrintTo(const DeathCase& c, std::ostream* os) {
    *os << c.name;
}

class Death : public ::testing::TestWithParam<DeathCase> {};

// However the capture ends mid-file, nothing is left where a user looks, or
// anywhere else, and the old file stays as it was.
TEST_P(Death, LeavesNothingBehind) {
    const DeathCase& c = GetParam();
    ScratchDir dir;
    tool::writeFile(dir / "old.gif", "old");
    const pid_t pid = tool::start({"-o", dir / "old.gif"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(waitUntilWriting(pid, dir.path())) << "never saw the file being written";
    kill(pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"old.gif"});
    EXPECT_EQ(tool::readFile(dir / "old.gif"), "old");
}

INSTANTIATE_TEST_SUITE_P(Signals, Death,
                         ::testing::Values(DeathCase{"interrupt", SIGINT},
                                           DeathCase{"terminate", SIGTERM},
                                           DeathCase{"hang_up", SIGHUP}, DeathCase{"kill", SIGKILL},
                                           DeathCase{"user_signal", SIGUSR1},
                                           DeathCase{"cpu_limit", SIGXCPU}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    child_process::Command command;
    command.argv = {"/bin/bash", "-c", loop, VARNELLE_CAPTURE, dir.path()};
    command.ownGroup = true;
    const pid_t shell = child_process::spawn(command);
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

TEST(Terminal, ProgressFitsTheWidthAndEndsSayingWhatWasWritten) {
    for (int columns : {40, 80, 20}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        ScratchDir dir;
        const tool::TerminalResult r =
            tool::onTerminal({"-o", dir / "a.gif", "--size", "64", "--to", "400"}, columns);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.screen;
        const std::vector<std::string> lines = shownLines(r.screen);
        for (const std::string& line : lines) {
            if (line.rfind("wrote ", 0) != 0) { // the last line is text, and may wrap
                EXPECT_LT(int(line.size()), columns) << "'" << line << "'";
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
        EXPECT_NE(r.screen.find("401/401 frames"), std::string::npos) << r.screen;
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
