// process.cpp - the capture as a process: its standard descriptors, its
// signals, its threads
#include "capture/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace capture {

namespace {

volatile std::sig_atomic_t pending = 0; // the cleanup signal that came, or 0
std::atomic<int> discarded{0};          // unfinished outputs removed
std::atomic<bool> closedStandardOutput{false};

sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, s);
    }
    return set;
}

// Dies by `signal` itself, so that a shell sees how the program ended (and a
// loop of captures stops at an interrupt).
[[noreturn]] void dieBy(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

// Only records the signal: the capture sees it between frames and in a
// write it interrupts, and stops as after an error.
void onSignal(int signal) {
    if (pending == 0) {
        pending = signal;
    }
}

} // namespace

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open takes the lowest free descriptor: this one.
            if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
                _exit(1);
            }
        }
    }
}

void installSignalCleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    // No SA_RESTART: a write blocked on a pipe returns, and the capture
    // stops. SA_RESETHAND: a second signal ends the process at once.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool interrupted() {
    return pending != 0;
}

void noteDiscarded() {
    ++discarded;
}

void endByInterruption() {
    const int signal = pending;
    std::fprintf(stderr, "varnelle-capture: %s%s\n",
                 signal == SIGINT   ? "interrupted"
                 : signal == SIGHUP ? "hung up"
                                    : "terminated",
                 discarded > 0 ? "; unfinished files removed" : "");
    std::fflush(stderr);
    dieBy(signal);
}

void noteClosedStandardOutput() {
    closedStandardOutput = true;
}

bool standardOutputClosed() {
    return closedStandardOutput;
}

void endByClosedPipe() {
    dieBy(SIGPIPE);
}

bool startThread(std::thread& thread, std::function<void()> body) {
    // Started with the cleanup signals blocked, as are the threads it starts
    // (Mesa's too): they reach the main thread, whose writes they interrupt.
    const sigset_t set = cleanupSignals();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    bool started = true;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

bool statusField(const char* field, int base, unsigned long& value) {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) {
        return false;
    }
    const std::size_t length = std::strlen(field);
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0) {
            value = std::strtoul(line + length, nullptr, base);
            found = true;
        }
    }
    std::fclose(status);
    return found;
}

namespace {

// The process's threads, as the kernel counts them; 0 when it cannot tell.
unsigned long threadCount() {
    unsigned long count = 0;
    return statusField("Threads:", 10, count) ? count : 0;
}

} // namespace

int threadsAvailable(int wanted) {
    const unsigned long before = threadCount();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<std::thread> probes;
    probes.reserve(std::size_t(std::max(wanted, 0)));
    for (int i = 0; i < wanted; ++i) {
        std::thread t;
        if (!startThread(t, [&] {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return release; });
            })) {
            break;
        }
        probes.push_back(std::move(t));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    for (std::thread& t : probes) {
        t.join();
    }
    // A joined thread counts against the limits until the kernel has reaped
    // it, which it has once the thread is no longer listed.
    for (int i = 0; before > 0 && i < 1000 && threadCount() > before; ++i) {
        usleep(1000);
    }
    return int(probes.size());
}

std::string threadLimitMessage() {
    return std::string("cannot start a thread: ") + std::strerror(EAGAIN) +
           " (is the number of processes limited? see ulimit -u)";
}

} // namespace capture
