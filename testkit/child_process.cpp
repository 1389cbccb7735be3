// child_process.cpp - starting a program in a child process, for the tests
#include "testkit/child_process.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <csignal>

namespace testkit {

// Child processes here all begin in forkInto, whose body's return value becomes the exit status.
// spawn and spawnOnTerminal build the argument array in the parent; the child then sets up its
// process state and streams, runs the command's preparation and is replaced by the program. They
// return without waiting, so their caller has to reap the child, while run and runInChild wait for
// it themselves.
void redirect(int fd, const std::string& path) {
    const int file = fd == STDIN_FILENO ? open(path.c_str(), O_RDONLY)
                                        : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) {
        dup2(file, fd);
        close(file);
    }
}

namespace {

// The command's arguments for execvp, made before the fork.
std::vector<char*> argvOf(const Command& command) {
    std::vector<char*> argv;
    argv.reserve(command.argv.size() + 1);
    for (const std::string& a : command.argv) {
        // These point into the command's own strings, which must stay alive and unchanged until
        // the exec.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// In the child, after its streams: its preparation, then its program.
int execute(const Command& command, std::vector<char*>& argv) {
    if (command.prepare) {
        command.prepare();
    }
    execvp(argv[0], argv.data());
    return 127;
}

// In the child: what the command asks of the process before its streams.
void detach(const Command& command) {
    if (command.dieWithParent) {
        // Set in the child because a fork does not inherit this setting; it stays in force across
        // an ordinary exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    if (command.ownGroup) {
        setpgid(0, 0);
    }
}

} // namespace

pid_t forkInto(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    return pid;
}

int runInChild(const std::function<int()>& body) {
    const pid_t pid = forkInto(body);
    int status = -1;
    // A failed fork skips the wait and leaves status at -1.
    if (pid > 0 && waitpid(pid, &status, 0) != pid) {
        status = -1;
    }
    return status;
}

pid_t spawn(const Command& command) {
    std::vector<char*> argv = argvOf(command);
    return forkInto([&command, &argv] {
        detach(command);
        redirect(STDIN_FILENO, command.stdinFrom.empty() ? "/dev/null" : command.stdinFrom);
        if (command.stdoutFd >= 0) {
            dup2(command.stdoutFd, STDOUT_FILENO);
        } else {
            redirect(STDOUT_FILENO, command.stdoutTo.empty() ? "/dev/null" : command.stdoutTo);
        }
        redirect(STDERR_FILENO, command.stderrTo.empty() ? "/dev/null" : command.stderrTo);
        return execute(command, argv);
    });
}

pid_t spawnOnTerminal(const Command& command, const winsize& size, int& master) {
    int terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, &size) != 0) {
        master = -1;
        return -1;
    }
    std::vector<char*> argv = argvOf(command);
    const int ours = master;
    const pid_t pid = forkInto([&command, &argv, ours, terminal] {
        // Were the child to keep the master end, the terminal would not hang up when the parent
        // closes its own.
        close(ours);
        if (login_tty(terminal) != 0) {
            return 127;
        }
        detach(command);
        return execute(command, argv);
    });
    // With a copy of this end still open in the parent, reads from the master would not end once
    // the child has gone.
    close(terminal);
    if (pid < 0) {
        close(master);
        master = -1;
    }
    return pid;
}

int run(const Command& command) {
    const pid_t pid = spawn(command);
    int status = -1;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    return status;
}

} // namespace testkit
