// child_process.h - starting a program in a child process, for the tests
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testkit {

// What the child gets. Each standard stream is a file (truncated, or made),
// a descriptor of the parent's, or, when neither is given, /dev/null.
struct Command {
    std::vector<std::string> argv; // argv[0] is the program's path, or a name found on PATH
    std::string stdinFrom, stdoutTo, stderrTo; // files
    int stdoutFd = -1;                         // a descriptor for standard output instead
    bool dieWithParent = false;                // killed if the test process dies
    bool ownGroup = false;                     // a process group of its own
    // Runs in the child, after the streams and before exec: environment,
    // limits and the like. Exiting here ends the child.
    std::function<void()> prepare;
};

// Starts the child; -1 when fork failed. A child whose exec fails ends with
// status 127, one whose preparation fails with what `prepare` chose.
pid_t spawn(const Command& command);

// Starts the child and waits for it: the wait status, or -1.
int run(const Command& command);

// Starts the child on a new pseudo-terminal of `size`, its standard streams
// and controlling terminal (in a session of its own), in place of the
// command's streams; the terminal's master end in `master`. -1, with no
// terminal left open, where either cannot be had.
pid_t spawnOnTerminal(const Command& command, const winsize& size, int& master);

// Runs `body` in a child process, which ends with what it returns (through
// _exit: no exit hooks run and no streams are flushed there); -1 when fork
// failed. Every child process of the tests starts here.
pid_t forkInto(const std::function<int()>& body);

// `forkInto`, waited for: the wait status, or -1.
int runInChild(const std::function<int()>& body);

// In a child: `fd` onto `path`, made or truncated (or read, for standard input).
void redirect(int fd, const std::string& path);

} // namespace testkit
