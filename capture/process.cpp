// process.cpp - the capture as a process: its standard descriptors, its
// signals, its threads
#include "capture/process.h"

#include "capture/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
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
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace capture {

namespace {

// The cleanup signal that came, or 0. Written by the handler and read on
// every thread: a handler may only write an atomic that is lock-free.
std::atomic<int> pending{0};
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<long long> pendingSince{0}; // when it came: CLOCK_MONOTONIC, in ns
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);
std::atomic<int> discarded{0};     // unfinished outputs removed
std::atomic<bool> noticed{false};  // the signal has been seen, and the last resort is on its way
std::atomic<bool> watching{false}; // a thread started at the outset watches for it
std::atomic<bool> ending{false};   // a thread is saying why and ending the process
// The cleanup signals that were ignored when the process started (nohup's
// SIGHUP, a shell's background job's SIGINT): they stay so, as those who
// ignored them expect. Set once, before any thread.
bool ignoredAtEntry[NSIG] = {};

// The unfinished outputs: owner -> hidden name, or "" for an unnamed file.
std::mutex unfinishedMutex;
std::map<const void*, std::string>& unfinished() {
    static std::map<const void*, std::string> outputs;
    return outputs;
}

} // namespace

sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : CLEANUP_SIGNALS) {
        sigaddset(&set, s);
    }
    return set;
}

namespace {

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

long long nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t); // async-signal-safe
    return (long long)(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Only records the signal and when it came: the capture sees it between
// frames and in a write it interrupts, and stops as after an error.
void onSignal(int signal) {
    int none = 0;
    if (pending.compare_exchange_strong(none, signal)) {
        pendingSince = nowNs();
    }
}

// Says why the process ends, once, and ends it by the signal; a second
// caller waits for the first to end it.
[[noreturn]] void sayAndEnd(bool removed) {
    if (ending.exchange(true)) {
        for (;;) {
            pause();
        }
    }
    const int signal = pending;
    sayError(std::string(signal == SIGINT   ? "interrupted"
                         : signal == SIGHUP ? "hung up"
                                            : "terminated") +
             (removed ? "; unfinished files removed" : ""));
    dieBy(signal);
}

// The last resort, on a thread of its own: the capture had its time to stop.
// An unnamed file goes with the process; a hidden one is removed here (and
// were it not, by the next capture in its folder).
[[noreturn]] void endAfterDeadline() {
    const long long left = pendingSince + INTERRUPT_DEADLINE_MS * 1000000LL - nowNs();
    if (left > 0) {
        usleep(useconds_t(left / 1000));
    }
    bool removed = discarded > 0;
    // The lock is only ever held for a moment, but by a thread that may be
    // the one held up: then the files are the next capture's to remove.
    std::unique_lock<std::mutex> lock(unfinishedMutex, std::defer_lock);
    for (int i = 0; i < 100 && !lock.try_lock(); ++i) {
        usleep(1000);
    }
    if (lock.owns_lock()) {
        for (const auto& [owner, hidden] : unfinished()) {
            if (!hidden.empty()) {
                unlink(hidden.c_str());
            }
            removed = true;
        }
    }
    sayAndEnd(removed);
}

// Once the signal is seen: any other signal of the three ends the process
// at once (the handler resets only the one that came), and the last resort
// is set going, on the watching thread or on one of its own.
void notice() {
    if (noticed.exchange(true)) {
        return;
    }
    for (int s : CLEANUP_SIGNALS) {
        if (!ignoredAtEntry[s]) {
            std::signal(s, SIG_DFL);
        }
    }
    if (watching) {
        return;
    }
    pthread_t last{};
    if (startSmallThread(
            last, SAYING_STACK, [](void*) -> void* { endAfterDeadline(); }, nullptr)) {
        pthread_detach(last);
        return;
    }
    // Not even one more thread: the kernel ends the process a second on,
    // without the line (the next capture in the folder removes what is left).
    std::signal(SIGALRM, SIG_DFL);
    alarm(1);
}

// Started at the outset, so that the deadline holds from the signal however
// busy the other threads are (a frame of 16384x16384 takes seconds to draw
// and code): looks for the signal every few milliseconds.
[[noreturn]] void watch() {
    while (pending == 0) {
        usleep(10000);
    }
    notice();
    endAfterDeadline();
}

// At exit, after the other handlers (Mesa's among them) have run: a signal
// that came once the capture was done, while the process was ending, still
// ends it by the signal, as a shell expects.
void endIfSignalledAtExit() {
    if (pending != 0) {
        sayAndEnd(discarded > 0);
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

void sayError(const std::string& message) {
    std::fprintf(stderr, "varnelle-capture: %s\n", message.c_str());
    std::fflush(stderr);
}

void installSignalCleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    // No SA_RESTART: a write blocked on a pipe returns, and the capture
    // stops. SA_RESETHAND: a second signal ends the process at once.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : CLEANUP_SIGNALS) {
        struct sigaction was;
        ignoredAtEntry[s] = sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
        if (!ignoredAtEntry[s]) {
            sigaction(s, &action, nullptr);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::atexit(endIfSignalledAtExit);
    pthread_t watcher{};
    if (startSmallThread(
            watcher, SAYING_STACK, [](void*) -> void* { watch(); }, nullptr)) {
        watching = true;
        pthread_detach(watcher);
    }
    const sigset_t set = cleanupSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool interrupted() {
    if (pending == 0) {
        return false;
    }
    notice();
    return true;
}

void noteUnfinished(const void* owner, const std::string& hiddenName) {
    std::lock_guard<std::mutex> lock(unfinishedMutex);
    unfinished()[owner] = hiddenName;
}

void noteFinished(const void* owner) {
    std::lock_guard<std::mutex> lock(unfinishedMutex);
    unfinished().erase(owner);
}

void noteDiscarded() {
    ++discarded;
}

void endByInterruption() {
    sayAndEnd(discarded > 0);
}

bool startAfresh(char** argv, std::string& error) {
    if (std::getenv("VARNELLE_CAPTURE_AFRESH")) {
        error = "it had started again already";
        return false;
    }
    // Blocked across the exec, a signal that comes stays pending for the new
    // image, which unblocks it once its handlers are in place.
    const sigset_t set = cleanupSignals();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    if (pending == 0) {
        setenv("LP_NUM_THREADS", "0", 1);
        setenv("VARNELLE_CAPTURE_AFRESH", "1", 1);
        execv("/proc/self/exe", argv);
        error = std::strerror(errno);
        unsetenv("VARNELLE_CAPTURE_AFRESH");
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return false;
}

void endByClosedPipe() {
    dieBy(SIGPIPE);
}

} // namespace capture
