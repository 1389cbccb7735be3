// main.cpp - varnelle-capture: exact frames of the animation, with no display
//
// Its story, top to bottom: the options are read; the machine is probed (its
// processors, the threads it may start, its memory's room); the capture is
// planned; the GL is asked, by the first context (its largest side, and
// whether llvmpipe started the renderers planned); the size and the memory
// are checked against them; the capture runs; and what it came to is said.
// The process's own state (signals, descriptors, the restart) is
// process.cpp's.
#include "capture/capture.h"
#include "capture/frame_writer.h"
#include "capture/memory.h"
#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "capture/plan.h"
#include "capture/proc_status.h"
#include "capture/process.h"
#include "capture/threads.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The GL's largest side, asked in a child process with no renderer threads,
// for where this one cannot ask it itself: it has not the room for the GL
// and its threads (a limit on its memory), where the GL may fail in ways of
// its own, and then fails the child alone; or its first context could not
// be made. 0 where it cannot tell.
int largestSideApart() {
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) {
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO); // Mesa's warnings where it cannot load
        capture::tellLlvmpipe(0);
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

// What the GL says before anything is the frames' size.
struct TheGl {
    int largest = 0; // its largest side; 0 where it cannot tell
    // The first context, made current on this thread and kept, for it to
    // draw with where no drawing thread can; null where it was not made
    // here, and then the drawers' contexts are made as they would be.
    std::unique_ptr<capture::OffscreenGl> first;
    bool renderersStarted = true; // llvmpipe started those it was told of
};

// Asks the GL with a first context made here on this thread, where there is
// `room` for the GL's own need, else apart. llvmpipe is told the count
// planned, whatever it would have chosen: the renderers' check counts on
// that. They are the process's, started with its first context, and keep to
// the processors of the thread that makes it, the drawing's: so the drawers'
// contexts start none.
TheGl askTheGl(const capture::Plan& plan, bool room) {
    TheGl gl;
    if (!room) {
        gl.largest = largestSideApart();
        return gl;
    }
    capture::tellLlvmpipe(plan.renderers);
    capture::keepTo(plan.drawing);
    unsigned long threads = 0; // before the first context, which starts llvmpipe's
    capture::statusField("Threads:", 10, threads);
    gl.first = std::make_unique<capture::OffscreenGl>();
    std::string ignored; // the drawers' contexts say why, where theirs fail too
    if (!gl.first->create(ignored)) {
        gl.first.reset();
        gl.largest = largestSideApart();
        return gl;
    }
    gl.largest = gl.first->maxSize();
    gl.renderersStarted =
        capture::renderersStarted(plan.renderers, threads, {capture::interrupted});
    return gl;
}

// Says what the capture came to; the exit status, where it ends by one.
int say(const capture::Outcome& outcome) {
    switch (outcome.kind) {
    case capture::Outcome::Done:
        return 0;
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

int runCapture(const capture::Options& options) {
    capture::shareOneHeapUnderALimit();
    const capture::Plan plan = capture::plan(options, probeMachine(options));
    // Where the whole need does not fit, the GL is still asked, so that a
    // size beyond the GL is said to be that: here where its own need fits,
    // else apart.
    std::string memoryError, error;
    const bool fits = capture::fitMemory(options, plan.need, memoryError);
    TheGl gl = askTheGl(plan, fits || capture::fitMemory(options, plan.needBeforeFrames, error));
    if (const std::string beyond = capture::sizeBeyond(options, gl.largest); !beyond.empty()) {
        capture::sayError(capture::usageLine(beyond));
        return 2;
    }
    if (!fits) {
        capture::sayError(memoryError);
        return 1;
    }
    // Where llvmpipe is missing renderers, it would wait for them for ever:
    // the process starts afresh without them.
    if (!gl.renderersStarted && !capture::interrupted() && !capture::startAfresh(error) &&
        !capture::interrupted()) {
        capture::sayError("llvmpipe could not start its " + std::to_string(plan.renderers) +
                          " renderer threads, and the capture could not start again without "
                          "them: " +
                          error);
        return 1;
    }
    if (capture::interrupted()) {
        return 1;
    }
    // The files are told of the process: its interrupt, and what the last
    // resort is to remove.
    const capture::FileWatch watch{capture::interrupted, capture::noteUnfinished, capture::noteMade,
                                   capture::noteFinished, capture::noteDiscarded};
    return say(capture::run(
        options, plan,
        [&](capture::FrameBuffers& buffers, std::string& why) {
            return capture::makeFrameWriter(options, plan.encoding, watch, buffers, why);
        },
        capture::Stop{capture::interrupted}, std::move(gl.first)));
}

} // namespace

int main(int argc, char** argv) {
    capture::openStandardDescriptors();
    capture::takeAfreshMark();
    capture::Options options;
    std::string said;
    switch (capture::parseArguments(argc, argv, capture::lookAtOutput, options, said)) {
    case capture::Parsed::Done:
        return capture::sayOnStandardOutput(said) ? 0 : 1;
    case capture::Parsed::Usage:
        capture::sayError(capture::usageLine(said));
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
    capture::endIfInterrupted();
    return status;
}
