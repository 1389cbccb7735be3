// child_process.h - starting a program in a child process, for the tests
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace child_process {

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

// In a child: `fd` onto `path`, made or truncated (or read, for standard input).
void redirect(int fd, const std::string& path);

// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);

} // namespace child_process
