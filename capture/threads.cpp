// threads.cpp - the capture's threads: starting them under a limit on
// processes, how many can be started, llvmpipe's, and their processors
#include "capture/threads.h"

#include "capture/proc_status.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace capture {

namespace {

// Runs `start`, which starts a thread, with the cleanup signals blocked, so
// that the thread and those it starts (Mesa's too) have them blocked: they
// reach the main thread, whose writes they interrupt. What `start` says; the
// mask is as it was after, where it throws (bad_alloc) too.
template <typename Start> bool withCleanupSignalsBlocked(Start start) {
    const sigset_t set = cleanupSignals();
    struct Restore {
        sigset_t saved;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    } restore;
    pthread_sigmask(SIG_BLOCK, &set, &restore.saved);
    return start();
}

// The process's threads, as the kernel counts them; 0 when it cannot tell.
unsigned long threadCount() {
    unsigned long count = 0;
    return statusField("Threads:", 10, count) ? count : 0;
}

// What the probes wait on until they are let go.
struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
};

// The stack of a thread that only waits: the usual 8 MB would count against
// an address-space limit (and stay in glibc's cache of stacks once the
// thread is joined).
constexpr std::size_t WAITING_STACK = 64 << 10;

// Starts `body(argument)` on a joinable thread with a stack of `stack` bytes
// and the cleanup signals blocked: false where none can be started.
bool startSmallThread(pthread_t& thread, std::size_t stack, void* (*body)(void*), void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attributes, stack);
    const bool started = withCleanupSignalsBlocked(
        [&] { return pthread_create(&thread, &attributes, body, argument) == 0; });
    pthread_attr_destroy(&attributes);
    return started;
}

void* waitAtGate(void* gate) {
    auto* g = static_cast<Gate*>(gate);
    std::unique_lock<std::mutex> lock(g->mutex);
    g->released.wait(lock, [g] { return g->release; });
    return nullptr;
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

bool startThread(std::thread& thread, std::function<void()> body) {
    return withCleanupSignalsBlocked([&] {
        try {
            thread = std::thread(std::move(body));
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    });
}

int threadsAvailable(int wanted) {
    const unsigned long before = threadCount();
    Gate gate;
    std::vector<pthread_t> probes;
    probes.reserve(std::size_t(std::max(wanted, 0)));
    for (int i = 0; i < wanted; ++i) {
        pthread_t t{};
        if (!startSmallThread(t, WAITING_STACK, waitAtGate, &gate)) {
            break;
        }
        probes.push_back(t);
    }
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.release = true;
    }
    gate.released.notify_all();
    for (pthread_t t : probes) {
        pthread_join(t, nullptr);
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

int rendererThreads(const cpu_set_t& allowed) {
    const int processors = CPU_COUNT(&allowed);
    long wanted = processors > 1 ? processors : 0;
    if (const char* given = std::getenv("LP_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(given, &end, 0);
        if (end != given) {
            wanted = n;
        }
    }
    // What an unsigned int keeps of it, as in llvmpipe: -1 is the most.
    return int(std::min(static_cast<unsigned>(wanted), unsigned(MOST_RENDERERS)));
}

void tellLlvmpipe(int renderers) {
    setenv("LP_NUM_THREADS", std::to_string(renderers).c_str(), 1);
}

cpu_set_t allowedProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        CPU_ZERO(&allowed);
    }
    return allowed;
}

void keepTo(const cpu_set_t& processors) {
    if (CPU_COUNT(&processors) > 0) {
        sched_setaffinity(0, sizeof processors, &processors); // a refusal leaves it where it was
    }
}

} // namespace capture
