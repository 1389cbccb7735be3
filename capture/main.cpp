// main.cpp - varnelle-capture: exact frames of the animation, with no display
#include "capture/capture.h"
#include "capture/frame_writer.h"
#include "capture/memory.h"
#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "capture/plan.h"
#include "capture/proc_status.h"
#include "capture/process.h"
#include "capture/threads.h"
#include "capture/worker_pool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>

namespace {

// The machine as this process finds it, once: its processors, llvmpipe's
// own count of renderers, whether its threads can be counted, the room its
// memory's limits leave, and the threads it may start, looked for up to those
// the plan would use.
capture::Machine probeMachine(const capture::Options& options) {
    capture::Machine machine;
    machine.allowed = capture::allowedProcessors();
    machine.renderers = capture::rendererThreads(machine.allowed);
    machine.threadsSeen = capture::renderersCountable();
    machine.addressRoom = capture::addressSpaceLimit().room;
    machine.dataRoom = capture::dataLimit().room;
    machine.memoryRoom = capture::memoryLimit().room;
    const int wanted = capture::threadsWanted(options, machine);
    const int available = capture::threadsAvailable(wanted);
    machine.threads = available < wanted ? available : capture::NO_THREAD_LIMIT;
    return machine;
}

// Says the usage error where the options' size is beyond `largest`, the
// GL's largest side.
bool beyondTheGl(const capture::Options& options, int largest) {
    const std::string beyond = capture::sizeBeyond(options, largest);
    if (!beyond.empty()) {
        capture::sayError(capture::usageLine(beyond));
    }
    return !beyond.empty();
}

// The GL's largest side, asked in a child process with no renderer threads,
// for where this one has not the room for the GL and its threads (a limit on
// its memory): in the room there is, the GL may fail in ways of its own, and
// then fails the child alone. 0 where it cannot tell.
int largestSideApart() {
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) {
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO); // Mesa's warnings where it cannot load
        setenv("LP_NUM_THREADS", "0", 1);
        // Where a memory cgroup's room runs out, its OOM killer takes the child.
        if (const int adjust = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
            adjust >= 0) {
            const ssize_t ignored = write(adjust, "1000", 4);
            (void)ignored;
            close(adjust);
        }
        capture::OffscreenGl gl;
        std::string ignored;
        const int side = gl.create(ignored) ? gl.maxSize() : 0;
        _exit(write(answer[1], &side, sizeof side) == sizeof side ? 0 : 1);
    }
    close(answer[1]);
    int side = 0;
    ssize_t n = -1;
    while (child > 0 && (n = read(answer[0], &side, sizeof side)) < 0 && errno == EINTR) {
    }
    close(answer[0]);
    while (child > 0 && waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return n == sizeof side ? side : 0;
}

// Asks the GL, with a first context made here on this thread, before
// anything is the frames' size: whether it draws frames of the options'
// size, and whether llvmpipe started the renderers it was told of. The
// renderers are the process's, so the drawers' contexts start none. 0 to go
// on; else the exit status, the error reported: a size beyond the GL first,
// then `memoryError` where the frames do not fit a limit. Where the renderers
// are missing, the process starts afresh without them. `first` is the
// context, kept; null where it could not be made, and then the drawers'
// contexts are asked as they are made (and the renderers are not checked).
int askTheGl(const capture::Options& options, const capture::Plan& plan,
             const std::string& memoryError, std::unique_ptr<capture::OffscreenGl>& first) {
    std::string error;
    unsigned long threads = 0; // before the first context, which starts llvmpipe's
    capture::statusField("Threads:", 10, threads);
    first = std::make_unique<capture::OffscreenGl>();
    if (!first->create(error)) {
        first.reset();
    } else if (beyondTheGl(options, first->maxSize())) {
        return 2;
    }
    if (!memoryError.empty()) {
        capture::sayError(memoryError);
        return 1;
    }
    if (first && !capture::renderersStarted(plan.renderers, threads) && !capture::interrupted() &&
        !capture::startAfresh(error) && !capture::interrupted()) {
        capture::sayError("llvmpipe could not start its " + std::to_string(plan.renderers) +
                          " renderer threads, and the capture could not start again without "
                          "them: " +
                          error);
        return 1;
    }
    return capture::interrupted() ? 1 : 0;
}

int runCapture(const capture::Options& options) {
    std::string error;
    capture::shareOneHeapUnderALimit();
    const capture::Plan plan = capture::plan(options, probeMachine(options));
    // Where the whole need does not fit, the GL is still asked, so that a
    // size beyond the GL is said to be that: here where its own need fits,
    // else apart.
    std::string memoryError;
    if (!capture::fitMemory(options, plan.need, memoryError) &&
        !capture::fitMemory(options, plan.needBeforeFrames, error)) {
        if (const int largest = largestSideApart(); largest > 0 && beyondTheGl(options, largest)) {
            return 2;
        }
        capture::sayError(memoryError);
        return 1;
    }
    // llvmpipe is told the count planned, whatever it would have chosen: the
    // renderers' check counts on that.
    setenv("LP_NUM_THREADS", std::to_string(plan.renderers).c_str(), 1);
    // llvmpipe's renderers start with the first context, and keep to the
    // processors of the thread that makes it: the drawing's.
    capture::keepTo(plan.drawing);
    // The context that asks is kept, for this thread to draw with where no
    // drawing thread can.
    std::unique_ptr<capture::OffscreenGl> first;
    if (const int status = askTheGl(options, plan, memoryError, first)) {
        return status;
    }
    // The files are told of the process: its interrupt, and what the last
    // resort is to remove.
    const capture::FileWatch watch{capture::interrupted, capture::noteUnfinished, capture::noteMade,
                                   capture::noteFinished, capture::noteDiscarded};
    const capture::Outcome outcome = capture::run(
        options, plan,
        [&](capture::FrameBuffers& buffers, std::string& why) {
            return capture::makeFrameWriter(options, plan.encoding, watch, buffers, why);
        },
        capture::Stop{capture::interrupted}, std::move(first));
    switch (outcome.kind) {
    case capture::Outcome::Done:
        return 0;
    case capture::Outcome::Usage:
        capture::sayError(capture::usageLine(outcome.error));
        return 2;
    case capture::Outcome::Failed:
        capture::sayError(outcome.error);
        return 1;
    case capture::Outcome::ClosedOutputPipe:
        // As a shell expects when the reader of a pipe stops early (head, a
        // player closed): quietly, by SIGPIPE.
        capture::endByClosedPipe();
    case capture::Outcome::Interrupted:
        break; // said as main ends
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    capture::openStandardDescriptors();
    capture::takeAfreshMark();
    capture::Options options;
    switch (capture::parse(argc, argv, options)) {
    case capture::Parsed::Done:
        return capture::finishStandardOutput() ? 0 : 1;
    case capture::Parsed::Usage:
        return 2;
    case capture::Parsed::Run:
        break;
    }
    capture::installSignalCleanup();
    // Unwinding runs the destructors, which discard any unfinished file.
    int status = 1;
    try {
        status = runCapture(options);
    } catch (const std::bad_alloc&) {
        capture::sayError(capture::outOfMemory(options));
    } catch (const std::system_error& e) {
        // Where a thread is refused, the capture makes do with fewer; this
        // is what could not do without one.
        const bool threads = e.code() == std::errc::resource_unavailable_try_again;
        capture::sayError(threads ? capture::threadLimitMessage() : std::string(e.what()));
    }
    // The capture has stopped and its unfinished files are gone: what
    // stopped it is said on a line of its own, and ends the process.
    if (capture::interrupted()) {
        capture::endByInterruption();
    }
    return status;
}
