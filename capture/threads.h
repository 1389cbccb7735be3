// threads.h - the capture's threads: starting them under a limit on
// processes, how many can be started, llvmpipe's, and their processors
#pragma once

#include <sched.h>
#include <signal.h>

#include <functional>
#include <string>
#include <thread>

namespace capture {

// SIGINT, SIGTERM and SIGHUP, the signals that end a run: the main thread
// takes them, and every thread started here keeps them blocked (even those
// ignored, which stay ignored), so that they interrupt the main thread's
// writes.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t cleanupSignals();

// Starts `body` on a new thread, with the cleanup signals blocked there.
// False where no thread can be started, as under a limit on processes
// (ulimit -u, a container's pids limit).
bool startThread(std::thread& thread, std::function<void()> body);

// How many more threads the process may start at once, up to `wanted`: found
// by starting them, as the limits that count them (ulimit -u, a container's
// pids limit, the kernel's own) cannot all be read. They have ended, and no
// longer count, when it returns. Another process may take them next: this
// is a count to plan by, not a promise.
int threadsAvailable(int wanted);

// The message for a thread that could not be started where one was needed.
std::string threadLimitMessage();

// llvmpipe starts at most this many renderer threads (Mesa 22's LP_MAX_THREADS).
constexpr int MOST_RENDERERS = 32;

// The renderer threads Mesa's llvmpipe starts, read as llvmpipe reads them:
// LP_NUM_THREADS as a C number in any base (0x10, 020) where it starts with
// one, else one for each of the processors `allowed`, or none where there is
// only one (it then draws on the calling thread); kept in an unsigned int
// and at most MOST_RENDERERS. They are the process's, shared by its
// contexts, and started with its first context.
int rendererThreads(const cpu_set_t& allowed);

// Tells llvmpipe how many renderer threads to start, whatever it would have
// chosen (LP_NUM_THREADS, read as its first context is made): the plan's
// count, or none (0: it draws on the calling thread). It changes the
// environment: call where no other thread of the capture's reads it.
void tellLlvmpipe(int renderers);

// The processors this process may run on; an empty set where that is unknown
// (which pins nothing, and gives one encoder).
cpu_set_t allowedProcessors();

// Keeps the calling thread, and the threads it starts from now on, to
// `processors`. Best effort: where the affinity cannot be set, or the set is
// empty, nothing changes.
void keepTo(const cpu_set_t& processors);

} // namespace capture
