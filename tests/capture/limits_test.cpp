// limits_test.cpp - varnelle-capture under a real limit on processes (an
// ordinary user's ulimit -u, for one capture and for several that share it,
// the renderer threads that Mesa is told of, and those it is refused) and
// under each limit on its memory
#include "capture/options.h"
#include "capture/plan.h"
#include "capture/threads.h"
#include "testkit/capture_tool.h"
#include "testkit/child_process.h"
#include "testkit/named_case.h"
#include "testkit/poll_until.h"
#include "testkit/processors.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testkit::ScratchDir;
using Settings = std::vector<std::pair<std::string, std::string>>;

using testkit::firstProcessors;

// ---- The renderers Mesa starts ---------------------------------------------------

// LP_NUM_THREADS, or nullptr for none.
struct RendererCase : testkit::NamedCase {
    const char* given;
};

class Renderers : public ::testing::TestWithParam<RendererCase> {};

// The capture plans as many renderers as llvmpipe starts, whatever the user
// set: counted in a process of its own (gl_facts renderers), on 1, 2 and 5
// processors as the shim gives them.
TEST_P(Renderers, CountedAsLlvmpipeStartsThem) {
    const RendererCase& c = GetParam();
    for (const int processors : {1, 2, 5}) {
        SCOPED_TRACE(std::to_string(processors) + " processors");
        Settings settings = {{"VARNELLE_SHIM_PROCESSORS", std::to_string(processors)}};
        if (c.given) {
            settings.emplace_back("LP_NUM_THREADS", c.given);
        }
        tool::RunOptions run = tool::withShim(settings);
        run.program = VARNELLE_GL_FACTS;
        const tool::Result mesa = tool::capture({"renderers"}, run);
        ASSERT_TRUE(mesa.exited(0)) << mesa.errors;
        if (c.given) {
            setenv("LP_NUM_THREADS", c.given, 1);
        } else {
            unsetenv("LP_NUM_THREADS");
        }
        const int planned = capture::rendererThreads(firstProcessors(processors));
        unsetenv("LP_NUM_THREADS");
        EXPECT_EQ(std::to_string(planned) + "\n", mesa.output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, Renderers,
    ::testing::Values(RendererCase{"unset", nullptr}, RendererCase{"three", "3"},
                      RendererCase{"none", "0"}, RendererCase{"not_a_number", "abc"},
                      RendererCase{"empty", ""}, RendererCase{"blank", " "},
                      RendererCase{"minus_one", "-1"}, RendererCase{"hexadecimal", "0x10"},
                      RendererCase{"octal", "020"}, RendererCase{"not_octal", "08"},
                      RendererCase{"leading_space", " 5"}, RendererCase{"trailing_text", "4x"},
                      RendererCase{"beyond_the_most", "99"},
                      RendererCase{"beyond_a_long", "99999999999999999999"},
                      RendererCase{"below_a_long", "-99999999999999999999"},
                      RendererCase{"past_an_unsigned_int", "4294967297"}),
    testkit::caseName);

// ---- Under an ordinary user's ulimit -u ----------------------------------------

// The threads that threadsAvailable starts to count have ended, and no longer
// count against the limit, when it returns: in a child process of its own
// user under ulimit -u 6 (the child among them), it finds 5 twice running,
// and the threads started right after it are those 5.
TEST(ThreadsAvailable, ItsProbesNoLongerCountWhenItReturns) {
    if (!tool::mayRunAsAnotherUser()) {
        GTEST_SKIP() << "it runs the capture as a fresh user, which only root may become";
    }
    int found[2] = {-1, -1};
    if (pipe(found) != 0) {
        FAIL() << "no pipe";
    }
    const pid_t child = testkit::forkInto([&found] {
        const rlimit limit{6, 6};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0 || !tool::becomeUser(tool::freshUser())) {
            return 126;
        }
        int counts[3] = {capture::threadsAvailable(10), capture::threadsAvailable(10), 0};
        std::vector<std::thread> started(10);
        for (std::thread& t : started) {
            if (!capture::startThread(t, [] { usleep(100000); })) {
                break;
            }
            ++counts[2];
        }
        for (std::thread& t : started) {
            if (t.joinable()) {
                t.join();
            }
        }
        return write(found[1], counts, sizeof counts) == sizeof counts ? 0 : 1;
    });
    ASSERT_GE(child, 0);
    close(found[1]);
    int counts[3] = {-1, -1, -1};
    const bool read = ::read(found[0], counts, sizeof counts) == sizeof counts;
    close(found[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(counts[0], 5);
    EXPECT_EQ(counts[1], 5);
    EXPECT_EQ(counts[2], 5);
}

const std::vector<std::string> ARGS = {"-o", "@/a.gif", "--size", "128", "--to", "60"};
// A machine of four processors, whatever this one has.
const Settings FOUR = {{"VARNELLE_SHIM_PROCESSORS", "4"}};

// A folder that the test's user may write in, and a log of the starts
// (VARNELLE_SHIM_STARTS) that it may append to.
struct UserFolder {
    ScratchDir dir;
    UserFolder() {
        chmod(dir.path().c_str(), 0777);
        tool::writeFile(dir / "starts", "");
        chmod((dir / "starts").c_str(), 0666);
    }
    long starts() const {
        const std::string log = tool::readFile(dir / "starts");
        return long(std::count(log.begin(), log.end(), '\n'));
    }
};

// The run of `args` as `user` under ulimit -u `processes`, its starts logged
// into `folder`: a hang is killed at a deadline, and fails the test.
tool::RunOptions asUser(long long user, rlim_t processes, const UserFolder& folder,
                        const ScratchDir& copies, Settings settings) {
    settings.insert(settings.end(), FOUR.begin(), FOUR.end());
    settings.emplace_back("VARNELLE_SHIM_STARTS", folder.dir / "starts");
    // LeakSanitizer's check at exit needs a thread of its own.
    settings.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    tool::RunOptions run = tool::inCopiesFor(tool::withShim(settings), copies);
    run.user = user;
    run.limits = {{RLIMIT_NPROC, processes}};
    run.timeoutSeconds = 30;
    return run;
}

// What the capture writes with no limit.
const std::string& unlimitedBytes() {
    static const std::string bytes = [] {
        ScratchDir dir;
        const tool::Result r = tool::capture(tool::inFolder(ARGS, dir), tool::withShim(FOUR));
        EXPECT_TRUE(r.exited(0)) << r.errors;
        return tool::readFile(dir / "a.gif");
    }();
    return bytes;
}

struct AloneCase : testkit::NamedCase {
    rlim_t processes;  // ulimit -u, this user's tasks the main thread among them
    const char* given; // LP_NUM_THREADS, or nullptr
};

class UnderUlimitU : public ::testing::TestWithParam<AloneCase> {};

// A capture alone under its user's limit: it ends, with the bytes of a run
// with no limit, and it never has to start afresh. Its probe threads count
// against the limit until the kernel has reaped them, and at the limit llvmpipe
// is told of no renderers rather than one it could not start; a value of the
// user's own that llvmpipe reads otherwise than as a number is planned as
// llvmpipe reads it.
TEST_P(UnderUlimitU, ACaptureAloneNeverStartsAfresh) {
    const AloneCase& c = GetParam();
    if (!tool::mayRunAsAnotherUser()) {
        GTEST_SKIP() << "it runs the capture as a fresh user, which only root may become";
    }
    ASSERT_GT(unlimitedBytes().size(), 1000u);
    UserFolder out;
    ScratchDir copies;
    Settings settings;
    if (c.given) {
        settings.emplace_back("LP_NUM_THREADS", c.given);
    }
    const tool::Result r =
        tool::capture(tool::inFolder(ARGS, out.dir),
                      asUser(tool::freshUser(), c.processes, out, copies, settings));
    ASSERT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
    EXPECT_TRUE(tool::readFile(out.dir / "a.gif") == unlimitedBytes());
    EXPECT_EQ(out.starts(), 1) << tool::readFile(out.dir / "starts");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, UnderUlimitU,
    ::testing::Values(AloneCase{"main_thread_only", 1, nullptr}, AloneCase{"two", 2, nullptr},
                      AloneCase{"three", 3, nullptr}, AloneCase{"five", 5, nullptr},
                      AloneCase{"eight", 8, nullptr}, AloneCase{"twelve", 12, nullptr},
                      AloneCase{"eight_not_a_number", 8, "abc"}, AloneCase{"eight_empty", 8, ""},
                      AloneCase{"eight_minus_one", 8, "-1"},
                      AloneCase{"eight_hexadecimal", 8, "0x10"}),
    testkit::caseName);

// Starts four captures at once with `run`, into `out`, and waits for each
// with a deadline: each ends, with the bytes of a run with no limit. A hang
// (Mesa waiting for ever for a renderer it could not start) is killed, and
// fails the test.
void fourAtOnceAllFinish(const tool::RunOptions& run, const UserFolder& out) {
    std::vector<pid_t> captures;
    captures.reserve(4);
    ScratchDir streams;
    int gate[2] = {-1, -1};
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0); // read before the exec
    for (int i = 0; i < 4; ++i) {
        tool::RunOptions each = run;
        each.stderrTo = streams / std::to_string(i);
        each.gate = gate[0];
        captures.push_back(tool::start(
            {"-o", out.dir / ("a" + std::to_string(i) + ".gif"), "--size", "128", "--to", "60"},
            each));
    }
    const char go[4] = {};
    EXPECT_EQ(write(gate[1], go, sizeof go), ssize_t(sizeof go));
    close(gate[0]);
    close(gate[1]);
    int hung = 0;
    for (std::size_t i = 0; i < captures.size(); ++i) {
        const pid_t pid = captures[i];
        ASSERT_GT(pid, 0);
        int status = -1;
        if (!pollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000, 5)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ++hung;
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << ": " << tool::readFile(streams / std::to_string(i));
    }
    EXPECT_EQ(hung, 0) << "captures still running after 30 s";
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(tool::readFile(out.dir / ("a" + std::to_string(i) + ".gif")) ==
                    unlimitedBytes())
            << "a" << i << ".gif";
    }
}

// Four captures started at once by one user, who may have `processes` tasks
// in all: each takes threads that the others counted on. (Before, one or two
// of the four hung in about a third of such rounds.)
TEST(UnderUlimitU, CapturesSharingOneLimitAllFinish) {
    if (!tool::mayRunAsAnotherUser()) {
        GTEST_SKIP() << "it runs the capture as a fresh user, which only root may become";
    }
    ASSERT_GT(unlimitedBytes().size(), 1000u);
    ScratchDir copies;
    for (const rlim_t processes : {12, 20, 30}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("ulimit -u " + std::to_string(processes) + ", round " +
                         std::to_string(round));
            UserFolder out;
            fourAtOnceAllFinish(asUser(tool::freshUser(), processes, out, copies, Settings{}), out);
        }
    }
}

// ---- Where Mesa's renderers are refused ------------------------------------------

// The dynamic loader the program names (its PT_INTERP), or "" where it names
// none that is there.
std::string loaderOf(const std::string& program) {
    const std::string elf = tool::readFile(program);
    Elf64_Ehdr header{};
    if (elf.size() < sizeof header || elf.compare(0, SELFMAG, ELFMAG) != 0 ||
        elf[EI_CLASS] != ELFCLASS64) {
        return "";
    }
    std::memcpy(&header, elf.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        const std::size_t at = header.e_phoff + i * header.e_phentsize;
        if (at + sizeof segment > elf.size()) {
            return "";
        }
        std::memcpy(&segment, elf.data() + at, sizeof segment);
        if (segment.p_type == PT_INTERP && segment.p_offset + segment.p_filesz <= elf.size()) {
            const std::string path = elf.substr(segment.p_offset, segment.p_filesz).c_str();
            return access(path.c_str(), X_OK) == 0 ? path : "";
        }
    }
    return "";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

enum class Started { Directly, ThroughTheLoader, WithoutProc };

struct RefusedCase : testkit::NamedCase {
    const char* refused; // VARNELLE_SHIM_NO_RENDERERS: "1", "first", or nullptr for none
    Started how;
    const char* mark = nullptr;    // VARNELLE_CAPTURE_AFRESH as the user set it, or nullptr
    bool markIsAnotherPid = false; // the mark is the pid of another process (the test's)
};

class RefusedRenderers : public ::testing::TestWithParam<RefusedCase> {};

// Where llvmpipe could not start its renderers, the capture starts again in
// place (its start logged a second time) with LP_NUM_THREADS=0, and starts
// none there, even where it could ("first": refused only before the exec,
// as where a shared limit lets go); through the dynamic loader (ld.so
// PROGRAM ARGS) as well, and whatever VARNELLE_CAPTURE_AFRESH the user had.
// Where it cannot count its threads (no /proc), it plans none from the
// start, and never starts again. Each ends, with the bytes of a run with no
// refusal, and no GL context of either image sees VARNELLE_CAPTURE_AFRESH.
TEST_P(RefusedRenderers, TheCaptureDrawsWithoutThem) {
    const RefusedCase& c = GetParam();
    ASSERT_GT(unlimitedBytes().size(), 1000u);
    const std::string loader = loaderOf(VARNELLE_CAPTURE);
    if (c.how == Started::ThroughTheLoader && loader.empty()) {
        GTEST_SKIP() << "the tool names no dynamic loader that is there";
    }
    if (c.how == Started::WithoutProc && !tool::mayHideProc()) {
        GTEST_SKIP() << "it hides /proc in a mount namespace, which only root may make";
    }
    if (c.how == Started::WithoutProc && *VARNELLE_TEST_PRELOAD) {
        GTEST_SKIP() << "the sanitizer's runtime reads its options from /proc, and its leak "
                        "check at exit needs it";
    }
    ScratchDir dir;
    Settings settings = FOUR;
    settings.emplace_back("VARNELLE_SHIM_STARTS", dir / "starts");
    settings.emplace_back("VARNELLE_SHIM_RENDERERS", dir / "renderers");
    settings.emplace_back("VARNELLE_SHIM_CONTEXT_ENV", dir / "contexts");
    if (c.refused) {
        settings.emplace_back("VARNELLE_SHIM_NO_RENDERERS", c.refused);
    }
    if (c.mark) {
        settings.emplace_back("VARNELLE_CAPTURE_AFRESH", c.mark);
    }
    if (c.markIsAnotherPid) {
        settings.emplace_back("VARNELLE_CAPTURE_AFRESH", std::to_string(getpid()));
    }
    tool::RunOptions run = tool::withShim(settings);
    if (c.how == Started::ThroughTheLoader) {
        run.tracer = {loader};
        // Where the loader is run as the program, LeakSanitizer takes what it
        // holds of the libraries it opened for leaks.
        run.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }
    run.withoutProc = c.how == Started::WithoutProc;
    run.timeoutSeconds = 30; // a renderer waited for is a hang
    const tool::Result r = tool::capture(tool::inFolder(ARGS, dir), run);
    ASSERT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
    EXPECT_TRUE(tool::readFile(dir / "a.gif") == unlimitedBytes());
    const std::vector<std::string> starts = linesOf(tool::readFile(dir / "starts"));
    if (c.how == Started::WithoutProc) {
        EXPECT_EQ(starts.size(), 1u) << tool::readFile(dir / "starts");
    } else {
        ASSERT_EQ(starts.size(), 2u) << tool::readFile(dir / "starts");
        EXPECT_EQ(starts[1], "LP_NUM_THREADS=0");
    }
    EXPECT_EQ(tool::readFile(dir / "renderers"), "0\n");
    const std::vector<std::string> contexts = linesOf(tool::readFile(dir / "contexts"));
    EXPECT_FALSE(contexts.empty());
    for (const std::string& line : contexts) {
        EXPECT_EQ(line, "VARNELLE_CAPTURE_AFRESH unset");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedRenderers,
    ::testing::Values(RefusedCase{"refused", "1", Started::Directly},
                      RefusedCase{"refused_before_the_exec_only", "first", Started::Directly},
                      RefusedCase{"through_the_loader", "1", Started::ThroughTheLoader},
                      RefusedCase{"through_the_loader_refused_before_the_exec_only", "first",
                                  Started::ThroughTheLoader},
                      RefusedCase{"without_proc", "1", Started::WithoutProc},
                      RefusedCase{"without_proc_unrefused", nullptr, Started::WithoutProc},
                      RefusedCase{"users_mark_empty", "1", Started::Directly, ""},
                      RefusedCase{"users_mark_zero", "1", Started::Directly, "0"},
                      RefusedCase{"users_mark_one", "1", Started::Directly, "1"},
                      RefusedCase{"users_mark_another_pid", "1", Started::Directly, nullptr, true}),
    testkit::caseName);

// A pids cgroup of the test's own under the controller's root, where this
// machine has one that may be written to (version 1 or 2); removed with its
// last task.
struct PidsCgroup : tool::OwnCgroup {
    explicit PidsCgroup(long most)
        : OwnCgroup({{"/sys/fs/cgroup/pids", "pids.max"}, {"/sys/fs/cgroup", "pids.max"}},
                    std::to_string(most)) {}
};

// The same in one pids cgroup (a container's limit), of 20 to 40 tasks in
// all, which counts root's tasks too.
TEST(UnderPidsLimit, CapturesSharingOneCgroupAllFinish) {
    ASSERT_GT(unlimitedBytes().size(), 1000u);
    for (const long most : {20, 30, 40}) {
        PidsCgroup cgroup(most);
        if (cgroup.path.empty()) {
            GTEST_SKIP() << "no pids cgroup may be made here";
        }
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("pids.max " + std::to_string(most) + ", round " + std::to_string(round));
            UserFolder out;
            Settings settings = FOUR;
            settings.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
            tool::RunOptions run = tool::withShim(settings);
            run.cgroup = cgroup.path;
            fourAtOnceAllFinish(run, out);
        }
    }
}

// ---- Limits on memory ----------------------------------------------------------------

// The kinds of limit on the memory a capture may take.
enum class Bound { AddressSpace, Data, Cgroup, FakedCgroup2, Machine };

struct MemoryCase : testkit::NamedCase {
    Bound bound;
    // The limit in MB, or 0 for just under the whole plan's need of that
    // kind, which leaves room for the lean plan.
    unsigned long long megabytes;
    const char* said = nullptr; // the words after the need; null where it runs lean
    int contexts = 2;           // made: 0 where it says so before Mesa is loaded
};

constexpr unsigned long long MB = 1ULL << 20;

// 1024x1024 frames of a GIF on six processors, as the shim gives them: the
// whole plan draws on two contexts, the lean one on one.
const std::vector<std::string> MEMORY_ARGS = {"-o",     "@/old.gif", "--size", "1024",
                                              "--from", "500",       "--to",   "502"};

// The plan for MEMORY_ARGS on six processors with `machine`'s rooms.
capture::Plan planOf(capture::Machine machine) {
    std::vector<std::string> args = {"varnelle-capture"};
    args.insert(args.end(), MEMORY_ARGS.begin(), MEMORY_ARGS.end());
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    capture::Options options;
    std::string said;
    EXPECT_EQ(capture::parseArguments(
                  int(argv.size()), argv.data(),
                  [](const std::string&) { return capture::OutputTarget{}; }, options, said),
              capture::Parsed::Run)
        << said;
    machine.allowed = firstProcessors(6);
    machine.renderers = 6;
    return capture::plan(options, machine);
}

// A machine whose memory is only what the faked /proc says: meminfo, and a
// cgroup2 mount at `dir`/cgroup whose one group has memory.max `limit`
// (none where 0) and 1 MB in use.
void fakeProc(const ScratchDir& dir, unsigned long long available, unsigned long long limit) {
    tool::writeFile(dir / "meminfo", "MemTotal:       99999999 kB\nMemAvailable:   " +
                                         std::to_string(available >> 10) +
                                         " kB\nSwapFree:              0 kB\n");
    if (limit == 0) {
        return;
    }
    mkdir((dir / "cgroup2").c_str(), 0755);
    mkdir((dir / "cgroup2/job").c_str(), 0755);
    tool::writeFile(dir / "cgroup", "0::/job\n");
    tool::writeFile(dir / "mountinfo", "30 1 0:26 / / rw - ext4 /dev/root rw\n36 30 0:31 / " +
                                           dir / "cgroup2" + " rw,nosuid - cgroup2 cgroup2 rw\n");
    tool::writeFile(dir / "cgroup2/job/memory.max", std::to_string(limit) + "\n");
    tool::writeFile(dir / "cgroup2/job/memory.current", std::to_string(MB) + "\n");
    tool::writeFile(dir / "cgroup2/job/memory.stat", "anon 1048576\ninactive_file 0\n");
}

class MemoryLimits : public ::testing::TestWithParam<MemoryCase> {};

// Under each kind of limit, set for real where it can be (the machine's own
// and a version 2 cgroup where this machine has none are faked through the
// shim's /proc): where the whole plan does not fit and the lean one does,
// the lean plan runs and writes what the unlimited run writes; where neither
// fits, one line names the need and the limit, with status 1, and the old
// file stays, alone in its folder.
TEST_P(MemoryLimits, LeanWhereItFitsElseOneLine) {
    const MemoryCase& c = GetParam();
#ifdef __SANITIZE_ADDRESS__
    if (c.bound == Bound::AddressSpace || c.bound == Bound::Data) {
        GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
    }
    if (c.bound == Bound::Cgroup && !c.said) {
        GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are no part of the "
                        "plan's resident need, which a real cgroup holds it to";
    }
#endif
    // The whole plan's need of each kind, with room for all.
    capture::Machine roomy;
    roomy.addressRoom = roomy.dataRoom = roomy.memoryRoom = 1ULL << 50;
    const capture::Plan whole = planOf(roomy);
    ASSERT_FALSE(whole.lean);
    ASSERT_EQ(whole.contexts, 2);
    const unsigned long long needs[] = {whole.need.addressSpace, whole.need.data, whole.need.memory,
                                        whole.need.memory, whole.need.memory};
    // In whole megabytes, as a cgroup takes whole pages.
    const unsigned long long limit =
        c.megabytes > 0 ? c.megabytes * MB : (needs[int(c.bound)] - 1) / MB * MB;
    ScratchDir dir, counts, proc;
    Settings settings = {{"VARNELLE_SHIM_PROCESSORS", "6"},
                         {"VARNELLE_SHIM_CONTEXTS", counts / "contexts"}};
    if (c.bound == Bound::Machine || c.bound == Bound::FakedCgroup2) {
        fakeProc(proc, c.bound == Bound::Machine ? limit : 1ULL << 40,
                 c.bound == Bound::FakedCgroup2 ? limit : 0);
        settings.emplace_back("VARNELLE_SHIM_PROC", proc.path());
    }
    tool::RunOptions run = tool::withShim(settings);
    if (c.bound == Bound::AddressSpace) {
        run.limits = {{RLIMIT_AS, rlim_t(limit)}};
    } else if (c.bound == Bound::Data) {
        run.limits = {{RLIMIT_DATA, rlim_t(limit)}};
    }
    std::unique_ptr<tool::OwnCgroup> cgroup;
    if (c.bound == Bound::Cgroup) {
        cgroup = std::make_unique<tool::OwnCgroup>(
            std::vector<std::pair<std::string, std::string>>{
                {"/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
                {"/sys/fs/cgroup", "memory.max"}},
            std::to_string(limit));
        if (cgroup->path.empty()) {
            GTEST_SKIP() << "no memory cgroup may be made here: " << cgroup->why;
        }
        run.cgroup = cgroup->path;
    }
    tool::writeFile(dir / "old.gif", "old");
    const tool::Result r = tool::capture(tool::inFolder(MEMORY_ARGS, dir), run);
    if (!c.said) {
        ASSERT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
        EXPECT_EQ(tool::readFile(counts / "contexts"), "2\n"); // the one that asks, and one
        ScratchDir free;
        ASSERT_TRUE(tool::capture(tool::inFolder(MEMORY_ARGS, free),
                                  tool::withShim({{"VARNELLE_SHIM_PROCESSORS", "6"}}))
                        .exited(0));
        const std::string lean = tool::readFile(dir / "old.gif");
        EXPECT_GT(lean.size(), 1000u);
        EXPECT_TRUE(lean == tool::readFile(free / "old.gif"));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"old.gif"});
        return;
    }
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
    const std::string start =
        "varnelle-capture: not enough memory: drawing 1024x1024 frames needs about ";
    EXPECT_EQ(r.errors.substr(0, start.size()), start) << r.errors;
    std::string said = c.said;
    if (const std::size_t at = said.find("LIMIT"); at != std::string::npos) {
        said.replace(at, 5, std::to_string(c.megabytes) + " MB");
    }
    EXPECT_NE(r.errors.find(" MB " + said), std::string::npos) << r.errors;
    EXPECT_EQ(r.errors.back(), '\n');
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    EXPECT_EQ(tool::readFile(counts / "contexts"), std::to_string(c.contexts) + "\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"old.gif"});
    EXPECT_EQ(tool::readFile(dir / "old.gif"), "old");
}

// The lean plan at 1024x1024 needs about 140 MB less address space than the
// whole one, 115 MB less data and 70 MB less resident memory: more than the
// process maps (VmSize), writes (VmData) and its cgroup holds before it
// plans. 64 MB is less than Mesa needs to start with no renderer: the GL is
// then asked only apart (no context is made in the process); with 160 MB of
// data it is asked here, and the frames do not fit.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MemoryLimits,
    ::testing::Values(
        MemoryCase{"address_space_lean", Bound::AddressSpace, 0},
        MemoryCase{"address_space_refused", Bound::AddressSpace, 150,
                   "of free address space, and the limit (ulimit -v) of LIMIT leaves ", 0},
        MemoryCase{"data_lean", Bound::Data, 0},
        MemoryCase{"data_refused_before_mesa", Bound::Data, 64,
                   "of memory, and the data limit (ulimit -d) of LIMIT leaves ", 0},
        MemoryCase{"data_refused_with_the_gl", Bound::Data, 160,
                   "of memory, and the data limit (ulimit -d) of LIMIT leaves ", 1},
        MemoryCase{"cgroup_lean", Bound::Cgroup, 0},
        MemoryCase{"cgroup_refused", Bound::Cgroup, 64,
                   "of memory, and the memory cgroup's limit of LIMIT leaves ", 0},
        MemoryCase{"cgroup2_lean", Bound::FakedCgroup2, 0},
        MemoryCase{"cgroup2_refused", Bound::FakedCgroup2, 64,
                   "of memory, and the memory cgroup's limit of LIMIT leaves 63 MB", 0},
        MemoryCase{"machine_lean", Bound::Machine, 0},
        MemoryCase{"machine_refused", Bound::Machine, 64,
                   "of memory, and the machine has LIMIT available", 0}),
    testkit::caseName);

} // namespace
