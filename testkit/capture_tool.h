// capture_tool.h - runs varnelle-capture as a user would, in a scratch folder
#pragma once

#include "testkit/scratch_dir.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tool {

struct Result {
    int status = -1;       // the wait status
    std::string output;    // standard output, unless it went elsewhere
    std::string errors;    // standard error
    long peakMemoryKb = 0; // its largest resident set

    bool exited(int code) const;
    bool killedBy(int signal) const;
};

struct RunOptions {
    std::string cwd;                            // where it runs
    bool unprivileged = false;                  // as root, without the powers that skip permissions
    bool closedStdout = false;                  // stdout is a pipe whose reader has gone
    bool stdoutPipe = false;                    // stdout is a pipe that the test reads (output)
    bool closedStandard = false;                // descriptors 0, 1 and 2 closed
    bool closedStdoutDescriptor = false;        // descriptor 1 alone closed
    std::optional<std::string> stdoutTo;        // a file for standard output
    std::optional<std::string> stderrTo;        // for start: a file for standard error
    std::vector<std::pair<int, rlim_t>> limits; // setrlimit soft and hard, e.g. RLIMIT_FSIZE
    std::string program;                        // another build's tool; this build's by default
    std::string preload;                        // a library preloaded into it
    std::vector<std::pair<std::string, std::string>> environment; // variables set for it
    int umask = -1;                                               // its umask, where not -1
    // An ordinary user's uid (and gid, with no other groups) it runs as,
    // where not -1: a limit on processes (ulimit -u) holds for a user that
    // is not root. The program and the preloaded library must be where that
    // user may read them (inCopiesFor).
    long long user = -1;
    std::string cgroup; // a cgroup folder it joins first (its cgroup.procs), where not empty
    // A descriptor it reads a byte from once it is set up, before the exec,
    // where not -1: children started together as one user are each that
    // user before any runs (an exec by a user over ulimit -u at the moment
    // it became that user fails).
    int gate = -1;
    std::vector<std::string> tracer; // a command it runs under, such as strace and its options
    // In a mount namespace of its own, with an empty tmpfs over /proc, as
    // where the kernel shows no process (mayHideProc).
    bool withoutProc = false;
    // Signals it starts with ignored (as nohup leaves SIGHUP, and a shell a
    // background job's SIGINT and SIGQUIT), and blocked in its signal mask.
    std::vector<int> ignored, blocked;
    // Signals sent to it before the exec: pending where `blocked` holds them.
    std::vector<int> raised;
    // A timer (setitimer's ITIMER_REAL) set to send it SIGALRM this long
    // after its set-up, where not 0: an exec keeps it running.
    int alarmMs = 0;
    int timeoutSeconds = 120; // then it is killed, and the test fails
};

// The capture shim (tests/capture/capture_shim.cpp) preloaded, with its
// variables set to `settings`.
RunOptions withShim(std::vector<std::pair<std::string, std::string>> settings);
// One-line set-ups: as root without its powers over files; under one limit;
// standard output into a file.
RunOptions unprivileged();
RunOptions withLimit(int resource, rlim_t value);
RunOptions stdoutInto(const std::string& path);

// Whether this process may run a child as another user (it is root, and the
// kernel lets it take any uid).
bool mayRunAsAnotherUser();
// A uid that no process has, a new one at each call, for a test's own
// ordinary user.
long long freshUser();
// Whether this process may run a child without /proc (RunOptions::withoutProc):
// it may make a mount namespace and mount in it, as root may.
bool mayHideProc();
// In a child: becomes the user `user` (uid and gid, no other groups); false
// where the kernel refuses.
bool becomeUser(long long user);
// `run` with the tool and the capture shim copied into `dir` (made readable
// by anyone), so that another user may run them wherever the build is.
RunOptions inCopiesFor(RunOptions run, const testkit::ScratchDir& dir);

// Why the tool cannot be run under strace (RunOptions::tracer) here, or ""
// where it can: no ptrace allowed, or a sanitizer's runtime that would be
// preloaded into strace too.
std::string whyNoTracer();

// A cgroup of the test's own, for RunOptions.cgroup: made at the first of
// `roots` (a controller's hierarchy, version 1 or 2, with the file that sets
// the limit there) where it may be made and that file takes `value`; `path`
// is empty where none could be, and `why` then says why. Removed, with its
// last task gone, on destruction.
struct OwnCgroup {
    std::string path, why;
    OwnCgroup(const std::vector<std::pair<std::string, std::string>>& roots,
              const std::string& value);
    ~OwnCgroup();
    OwnCgroup(const OwnCgroup&) = delete;
    OwnCgroup& operator=(const OwnCgroup&) = delete;
};

// Runs the built tool with `args` and waits for it.
Result capture(const std::vector<std::string>& args, const RunOptions& options = {});

// Starts the built tool with `args`, its output streams on /dev/null; wait
// for it with waitpid.
pid_t start(const std::vector<std::string>& args, const RunOptions& options = {});

// The files in `folder` (named or unnamed) that the process has open for
// writing, with the size each has reached.
struct OpenFile {
    std::string path; // what /proc shows, e.g. "/tmp/x/#1234 (deleted)"
    long long size = 0;
};
std::vector<OpenFile> openFilesIn(pid_t pid, const std::string& folder);
// Where the process's descriptor `fd` leads, as /proc shows it.
std::string descriptorTarget(pid_t pid, int fd);

// A run on a terminal of `columns` columns: standard input, output and error
// are the terminal, as when a user types the command.
struct TerminalResult {
    int status = -1;    // the wait status
    std::string screen; // everything it wrote, control characters included
};
// Sends `signal` once the progress bar has been drawn twice, unless it is 0.
TerminalResult onTerminal(const std::vector<std::string>& args, int columns, int signal = 0,
                          const RunOptions& options = {});

// `args` with "@" at the start of any of them standing for `dir`'s path, as
// the tests' tables name the scratch folder.
std::vector<std::string> inFolder(std::vector<std::string> args, const testkit::ScratchDir& dir);

using testkit::readFile;
using testkit::writeFile;

} // namespace tool
