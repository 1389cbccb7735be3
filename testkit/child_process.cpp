// child_process.cpp - starting a program in a child process, for the tests
#include "testkit/child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace child_process {

// Starts a program in a forked child and, through run, waits for it. spawn prepares the argument
// array in the parent; the child then sets up its process attributes, lets redirect put files over
// its standard streams, runs the caller's hook and executes the program.
void redirect(int fd, const std::string& path) {
    const int file = fd == STDIN_FILENO ? open(path.c_str(), O_RDONLY)
                                        : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) {
        dup2(file, fd);
        close(file);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn(const Command& command) {
    // These pointers borrow the strings of `command`, and execvp needs the null pointer at the
    // end.
    std::vector<char*> argv;
    argv.reserve(command.argv.size() + 1);
    for (const std::string& a : command.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (command.dieWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    if (command.ownGroup) {
        setpgid(0, 0);
    }
    redirect(STDIN_FILENO, command.stdinFrom.empty() ? "/dev/null" : command.stdinFrom);
    if (command.stdoutFd >= 0) {
        dup2(command.stdoutFd, STDOUT_FILENO);
    } else {
        redirect(STDOUT_FILENO, command.stdoutTo.empty() ? "/dev/null" : command.stdoutTo);
    }
    redirect(STDERR_FILENO, command.stderrTo.empty() ? "/dev/null" : command.stderrTo);
    // The streams are already in place here, so what the hook prints to standard error lands in
    // `stderrTo`.
    if (command.prepare) {
        command.prepare();
    }
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which exit would run and flush a second time.
    _exit(127);
}

int run(const Command& command) {
    const pid_t pid = spawn(command);
    int status = -1;
    // After a failed fork, waitpid(-1) would wait for any other child.
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    return status;
}

} // namespace child_process
