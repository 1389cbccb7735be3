// capture_tool.cpp - runs varnelle-capture as a user would, in a scratch folder
#include "testkit/capture_tool.h"

#include "testkit/child_process.h"
#include "testkit/exit_status.h"
#include "testkit/poll_until.h"
#include "testkit/test_env.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string_view>

namespace tool {

bool Result::exited(int code) const {
    return testkit::exitedWith(status, code);
}

bool Result::killedBy(int signal) const {
    // WTERMSIG means something only once WIFSIGNALED holds, hence the order.
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

RunOptions unprivileged() {
    RunOptions run;
    run.unprivileged = true;
    return run;
}

RunOptions withLimit(int resource, rlim_t value) {
    RunOptions run;
    run.limits = {{resource, value}};
    return run;
}

RunOptions stdoutInto(const std::string& path) {
    RunOptions run;
    run.stdoutTo = path;
    return run;
}

// Tried out in a child, because a process that has given up root cannot take it back; the caller
// keeps its own ids.
bool mayRunAsAnotherUser() {
    if (geteuid() != 0) {
        return false;
    }
    return testkit::exitedWith(testkit::runInChild([] { return becomeUser(freshUser()) ? 0 : 1; }),
                               0);
}

namespace {

// In a child: a mount namespace of its own, whose mounts go nowhere else,
// with an empty tmpfs over /proc; false where the kernel refuses.
bool hideProc() {
    // The order matters: the new namespace comes first, then its mounts are made private, and only
    // then is /proc covered. Without the middle step the tmpfs could spread to the namespace that
    // this one was copied from.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

} // namespace

bool mayHideProc() {
    // Checks the effect as well as the calls: /proc/self must be gone. The child takes its
    // namespace with it when it exits.
    return testkit::exitedWith(
        testkit::runInChild([] { return hideProc() && access("/proc/self", F_OK) != 0 ? 0 : 1; }),
        0);
}

bool becomeUser(long long user) {
    const auto id = static_cast<uid_t>(user);
    // Groups go first, while the process is still root; after setresuid it could no longer change
    // them. Setting the real, effective and saved ids together leaves none to switch back to.
    return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

long long freshUser() {
    // Far above the uids that systems hand out, and apart for each test
    // process (by its pid) and each call.
    static int calls = 0;
    // Pid 1234 gets 2000019744 to 2000019759, and its 17th call starts again at the first. Even
    // pid 4194304, the largest that Linux allows, gives about 2067 million, which fits a 32-bit
    // uid.
    return 2000000000LL + (long long)(getpid()) * 16 + (calls++ % 16);
}

// Puts the program, and any library to preload, where another user can reach them, and returns the
// options with those two paths replaced and the rest as given. The files live in `dir`, so it must
// outlast the run.
RunOptions inCopiesFor(RunOptions run, const testkit::ScratchDir& dir) {
    namespace fs = std::filesystem;
    chmod(dir.path().c_str(), 0755);
    const auto copy = [&](const std::string& from, const char* name) {
        std::string to = dir / name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        // Set explicitly, so that neither the source's mode nor the umask decides whether another
        // user may run the copy.
        chmod(to.c_str(), 0755);
        return to;
    };
    run.program = copy(run.program.empty() ? VARNELLE_CAPTURE : run.program, "varnelle-capture");
    if (!run.preload.empty()) {
        run.preload = copy(run.preload, "preload.so");
    }
    return run;
}

RunOptions withShim(std::vector<std::pair<std::string, std::string>> settings) {
    RunOptions run;
    run.preload = VARNELLE_CAPTURE_SHIM;
    run.environment = std::move(settings);
    return run;
}

std::vector<std::string> inFolder(std::vector<std::string> args, const testkit::ScratchDir& dir) {
    for (std::string& a : args) {
        // Only a leading '@' counts. With the folder /tmp/a, "@/out" becomes "/tmp/a/out", while
        // "x@y" stays; no slash is added.
        if (a.rfind('@', 0) == 0) {
            a = dir.path() + a.substr(1);
        }
    }
    return args;
}

namespace {

// In the child, before exec: everything RunOptions asks of the process;
// `folder`, the run's own, takes the link to a library it preloads.
void prepareChild(const RunOptions& options, const std::string& folder = "") {
    // A failed step ends the child with _exit, which runs none of the exit handlers and flushes
    // none of the stdio buffers copied from the parent. The status 126 then reaches whoever waits.
    // Steps that need root must stay above becomeUser.
    if (options.withoutProc && !hideProc()) {
        _exit(126);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
        _exit(126);
    }
    if (!options.cgroup.empty()) {
        std::ofstream procs(options.cgroup + "/cgroup.procs");
        // Writing its pid moves this process into the group, and the exec keeps it there. The
        // flush forces the write now, so that the test below sees a refusal as well as a failed
        // open.
        procs << getpid() << std::flush;
        if (!procs) {
            _exit(126);
        }
    }
    for (const auto& [resource, value] : options.limits) {
        // Soft and hard limit alike, so an unprivileged program cannot raise it again.
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) {
            _exit(126);
        }
    }
    // Root keeps its uid but loses the capabilities that let it past file
    // permissions, so that they hold as for any user. The bounding set is
    // what an exec as root gets.
    if (options.unprivileged && geteuid() == 0) {
        // Leaving the bounding set does not take away what the process holds now, so the remaining
        // set-up still has these capabilities until the exec.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
                _exit(126);
            }
        }
    }
    // Mode 0711 lets the other user pass through the folder to a name it knows, but not list it.
    // This has to happen before the change of user.
    if (!options.preload.empty() && options.user >= 0) {
        // The link to the preloaded library is in `folder`, root's own.
        chmod(folder.c_str(), 0711);
    }
    giveLeakSuppressions(VARNELLE_LSAN_SUPPRESSIONS);
    for (const auto& [name, value] : options.environment) {
        // The last argument makes the test's value replace an inherited one of the same name.
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Negative keeps the inherited mask; 0 is a real request.
    if (options.umask >= 0) {
        umask(mode_t(options.umask));
    }
    // Both outlast the exec.
    for (int signal : options.ignored) {
        std::signal(signal, SIG_IGN);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : options.blocked) {
        sigaddset(&blocked, signal);
    }
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // Raised after the mask is set: a blocked signal stays pending across the exec, so the program
    // starts with it waiting. One neither blocked nor ignored acts here at once.
    for (int signal : options.raised) {
        raise(signal);
    }
    if (!options.preload.empty() &&
        !givePreload(VARNELLE_TEST_PRELOAD, options.preload, folder + "/preload.so")) {
        _exit(126);
    }
    // From here on root's rights are gone, so only steps that any user may take can follow.
    if (options.user >= 0 && !becomeUser(options.user)) {
        _exit(126);
    }
    // Holds the prepared child just before its exec until the other end writes a byte. If that end
    // closes without writing, read returns 0 and the child gives up. The descriptor is closed so
    // that the program does not inherit it.
    if (options.gate >= 0) {
        char opened = 0;
        if (read(options.gate, &opened, 1) != 1) {
            _exit(126);
        }
        close(options.gate);
    }
    // Started after the gate, so that the wait there does not use it up; the exec keeps it
    // running. 1500 ms becomes 1 s and 500000 microseconds, and with the interval left at zero it
    // fires once.
    if (options.alarmMs > 0) {
        itimerval timer{};
        timer.it_value.tv_sec = options.alarmMs / 1000;
        timer.it_value.tv_usec = suseconds_t(options.alarmMs % 1000) * 1000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
}

// The child's command line and set-up; its streams are the caller's to give.
testkit::Command commandOf(const std::vector<std::string>& args, const RunOptions& options,
                           const std::string& folder = "") {
    testkit::Command command;
    // A tracer's words come first, so {"strace", "-qq"} gives: strace -qq program args. Without
    // one, the program itself is argv[0].
    command.argv = options.tracer;
    command.argv.push_back(options.program.empty() ? VARNELLE_CAPTURE : options.program);
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    if (options.stdoutTo) {
        command.stdoutTo = *options.stdoutTo;
    }
    // `options` is held by reference and must live until the spawn; `folder` is copied, as the
    // parameter ends with this call.
    command.prepare = [&options, folder] {
        prepareChild(options, folder);
        // Closed last: earlier, a file opened during the set-up could have landed on one of these
        // numbers.
        if (options.closedStandard) {
            for (int fd = 0; fd <= 2; ++fd) {
                close(fd);
            }
        }
        if (options.closedStdoutDescriptor) {
            close(STDOUT_FILENO);
        }
    };
    return command;
}

} // namespace

// An empty answer means that strace works here. It is tried on a real program, since it can be
// installed and still be refused the right to trace.
std::string whyNoTracer() {
    if (*VARNELLE_TEST_PRELOAD) {
        return "strace would run with the sanitizer's runtime preloaded";
    }
    testkit::Command probe;
    probe.argv = {"strace", "-qq", "-o", "/dev/null", "true"};
    return testkit::run(probe) == 0 ? "" : "strace cannot trace here";
}

// Tries the roots in order and keeps the first group whose limit file takes the value. If none
// does, `path` is not set and `why` gives a reason for each root, joined by "; ".
OwnCgroup::OwnCgroup(const std::vector<std::pair<std::string, std::string>>& roots,
                     const std::string& value) {
    static int made = 0;
    // Each root's reason, after the one before.
    const auto because = [this](std::initializer_list<std::string_view> words) {
        why += why.empty() ? "" : "; ";
        for (const std::string_view w : words) {
            why += w;
        }
    };
    for (const auto& [root, file] : roots) {
        // A folder that is no cgroup (the tmpfs that holds version 1's
        // hierarchies) would take any file.
        struct statfs system {};
        if (statfs(root.c_str(), &system) != 0 ||
            (system.f_type != CGROUP_SUPER_MAGIC && system.f_type != CGROUP2_SUPER_MAGIC)) {
            because({root, " is no cgroup hierarchy"});
            continue;
        }
        // The pid and a running number keep names apart between processes and between objects in
        // one process; failed tries use up a number too.
        std::string folder = root;
        folder += "/varnelle-test-";
        folder += std::to_string(getpid());
        folder += "-";
        folder += std::to_string(++made);
        if (mkdir(folder.c_str(), 0755) != 0) {
            because({root, ": ", std::strerror(errno)});
            continue;
        }
        std::string limit = folder;
        limit += "/";
        limit += file;
        writeFile(limit, value);
        // Read back because the kernel may refuse or round a limit. A value of 1048576 must return
        // as "1048576" and a newline.
        if (readFile(limit) == value + "\n") {
            path = folder;
            return;
        }
        because({limit, " does not take ", value});
        rmdir(folder.c_str());
    }
}

OwnCgroup::~OwnCgroup() {
    if (!path.empty()) {
        // The kernel refuses to remove a group that still holds a process, and a killed one may
        // take a moment to leave, so removal is retried for a while.
        pollUntil([&] { return rmdir(path.c_str()) == 0; }, 5000);
    }
}

Result capture(const std::vector<std::string>& args, const RunOptions& options) {
    testkit::ScratchDir streams;
    Result result;
    int pipeFds[2] = {-1, -1};
    const bool piped = options.closedStdout || options.stdoutPipe;
    // Close-on-exec keeps the pipe's own descriptors out of the program, which gets the write end
    // only as its stdout.
    if (piped && pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    testkit::Command command = commandOf(args, options, streams.path());
    if (piped) {
        command.stdoutFd = pipeFds[1];
        if (options.closedStdout) {
            close(pipeFds[0]); // no reader: writes fail with EPIPE
            pipeFds[0] = -1;
        } else {
            // An empty pipe must not block the reader, or the deadline in the waiting loop would
            // never be checked.
            fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
        }
    } else if (command.stdoutTo.empty()) {
        command.stdoutTo = streams / "stdout";
    }
    command.stderrTo = streams / "stderr";
    const pid_t pid = testkit::spawn(command);
    if (piped) {
        close(pipeFds[1]);
    }
    // What the child writes into the pipe, read as it comes so that it never
    // waits for the reader.
    std::string piping;
    const auto readPipe = [&] {
        char chunk[65536];
        // Takes whatever is there now: it stops at end of file, when the pipe is empty for the
        // moment, or at once when there is no read end.
        for (ssize_t n; pipeFds[0] >= 0 && (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
            piping.append(chunk, std::size_t(n));
        }
    };
    // Waited for with a deadline, so that a hang fails the test rather than
    // holding the run up.
    rusage usage{};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    // Returns 0 while the child runs. Once it ends, the same call reaps it and fills `usage` for
    // this child alone, where getrusage would mix in earlier ones.
    while (wait4(pid, &result.status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Waits without WNOHANG, so that the killed child is reaped before returning; the
            // status then shows SIGKILL.
            wait4(pid, &result.status, 0, &usage);
            result.errors = "killed after " + std::to_string(options.timeoutSeconds) + " s\n";
            if (pipeFds[0] >= 0) {
                close(pipeFds[0]);
            }
            return result;
        }
        readPipe();
        usleep(2000);
    }
    // Bytes written between the last round and the exit are still in the pipe, so it is read once
    // more before closing.
    readPipe();
    if (pipeFds[0] >= 0) {
        close(pipeFds[0]);
    }
    // Linux gives ru_maxrss in kilobytes.
    result.peakMemoryKb = usage.ru_maxrss;
    result.output = options.stdoutPipe ? piping : readFile(streams / "stdout");
    result.errors = readFile(streams / "stderr");
    return result;
}

// Returns without waiting: the caller has to reap the pid. Output goes to files only where the
// options name them.
pid_t start(const std::vector<std::string>& args, const RunOptions& options) {
    // Kept to the end of the test program: the child may not have started yet.
    static std::vector<std::unique_ptr<testkit::ScratchDir>> folders;
    folders.push_back(std::make_unique<testkit::ScratchDir>());
    testkit::Command command = commandOf(args, options, folders.back()->path());
    if (options.stderrTo) {
        command.stderrTo = *options.stderrTo;
    }
    return testkit::spawn(command);
}

std::string descriptorTarget(pid_t pid, int fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating null, so the length comes from its result. A process or
    // descriptor that is gone gives an empty string.
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

std::vector<OpenFile> openFilesIn(pid_t pid, const std::string& folder) {
    std::vector<OpenFile> out;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    // With the error code, a process that has ended gives no entries instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        const std::string target =
            descriptorTarget(pid, int(std::strtol(entry.path().filename().c_str(), nullptr, 10)));
        // The added slash keeps /tmp/ab/x from matching the folder /tmp/a.
        if (target.rfind(folder + "/", 0) != 0) {
            continue;
        }
        struct stat st;
        // Follows the /proc link to the open file itself, so the size is the current one, even
        // while the program is still writing.
        if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out.push_back({target, st.st_size});
        }
    }
    return out;
}

TerminalResult onTerminal(const std::vector<std::string>& args, int columns, int signal,
                          const RunOptions& options) {
    TerminalResult result;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    int master = -1;
    testkit::ScratchDir own; // for the link to a preloaded library
    testkit::Command command;
    command.argv = {VARNELLE_CAPTURE};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.prepare = [&options, &own] { prepareChild(options, own.path()); };
    const pid_t pid = testkit::spawnOnTerminal(command, size, master);
    if (pid < 0) {
        return result;
    }
    // Signal 0 stands for none, so it counts as sent from the start.
    bool sent = signal == 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break; // EIO once the program has gone
        }
        result.screen.append(buffer, std::size_t(n));
        // Counts over the whole screen so far, because the two carriage returns may arrive in
        // separate reads. `sent` keeps the signal to a single delivery, and reading goes on
        // afterwards to catch the program's last output.
        if (!sent && std::count(result.screen.begin(), result.screen.end(), '\r') >= 2) {
            kill(pid, signal);
            sent = true;
        }
    }
    close(master);
    waitpid(pid, &result.status, 0);
    return result;
}

} // namespace tool
