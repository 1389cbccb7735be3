// process.cpp - the capture as a process: its standard descriptors, its
// signals and the hidden files they remove, its threads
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

// Hidden names that the handler removes. Enough for every encoder thread's
// file at once, and the main output's.
constexpr int SLOTS = 64;
char hiddenPaths[SLOTS][PATH_MAX];
std::atomic<bool> hiddenUsed[SLOTS];

std::atomic<int> changing{0};    // NameChanges in progress
std::atomic<bool> ending{false}; // a handler has begun
std::atomic<int> unfinished{0};  // outputs not yet in place
std::atomic<bool> statusLineOpen{false};
std::atomic<bool> closedStandardOutput{false};

sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, s);
    }
    return set;
}

void say(const char* text) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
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

std::atomic<bool> handling{false};

// Runs on whichever thread the signal found; on one at a time, the first.
void onSignal(int signal) {
    if (handling.exchange(true)) {
        for (;;) {
            pause(); // the first ends the process
        }
    }
    ending = true;
    // A change in progress on another thread is a few system calls from its
    // end; after it, no other begins.
    while (changing.load() > 0) {
        sched_yield();
    }
    bool removed = unfinished.load() > 0; // unnamed files go with the process
    for (int i = 0; i < SLOTS; ++i) {
        if (hiddenUsed[i]) {
            unlink(hiddenPaths[i]);
            removed = true;
        }
    }
    if (statusLineOpen) {
        say("\n");
    }
    say(signal == SIGINT   ? "varnelle-capture: interrupted"
        : signal == SIGHUP ? "varnelle-capture: hung up"
                           : "varnelle-capture: terminated");
    say(removed ? "; unfinished files removed\n" : "\n");
    dieBy(signal);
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
    // One handler at a time: a second signal waits for the first's end.
    action.sa_mask = cleanupSignals();
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void setStatusLineOpen(bool open) {
    statusLineOpen = open;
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

NameChange::NameChange() {
    const sigset_t set = cleanupSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    changing.fetch_add(1);
    if (ending.load()) {
        // The handler is at work on another thread and ends the process.
        changing.fetch_sub(1);
        for (;;) {
            pause();
        }
    }
}

NameChange::~NameChange() {
    changing.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

int registerHidden(const char* path) {
    const std::size_t size = std::strlen(path);
    if (size >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < SLOTS; ++i) {
        bool expected = false;
        if (hiddenUsed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(hiddenPaths[i], path, size + 1);
            return i;
        }
    }
    return -1;
}

char* hiddenPath(int slot) {
    return hiddenPaths[slot];
}

void releaseHidden(int slot) {
    if (slot >= 0) {
        hiddenUsed[slot] = false;
    }
}

void countUnfinished(int change) {
    unfinished += change;
}

bool startThread(std::thread& thread, std::function<void()> body) {
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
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
