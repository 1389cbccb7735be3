// main.cpp - varnelle-capture: exact frames of the animation, with no display
#include "capture/capture.h"
#include "capture/frame_writer.h"
#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "capture/plan.h"
#include "capture/process.h"
#include "capture/worker_pool.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <system_error>

namespace {

// Threads that Mesa starts besides its renderers' (queues it can do without).
constexpr int MESA_OWN_THREADS = 2;

std::string megabytes(unsigned long long bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// The address space that a limit (ulimit -v) leaves free now, or NO_LIMIT.
unsigned long long addressRoom() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return capture::NO_LIMIT;
    }
    unsigned long usedKb = 0;
    capture::statusField("VmSize:", 10, usedKb);
    const unsigned long long used = (unsigned long long)(usedKb)*1024;
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// Under an address-space limit, Mesa's software renderer fails in ways it
// does not report (a crash, a hang, a framebuffer it cannot make) once its
// threads, their heaps and the frames no longer fit. So where a limit is
// set, every thread shares the first heap (each thread's own reserves 64 MB
// or more), and the plan's need is made sure of before any GL call; false
// with `error` naming the limit and the need.
bool fitAddressSpace(const capture::Options& options, const capture::Plan& plan,
                     std::string& error) {
    rlimit limit{};
    if (plan.need == 0 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    mallopt(M_ARENA_MAX, 1);
    // An anonymous mapping takes no file: -1 is what mmap asks for.
    void* room =
        // cppcheck-suppress invalidFunctionArg
        mmap(nullptr, plan.need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        error = "not enough memory: drawing " + std::to_string(options.width) + "x" +
                std::to_string(options.height) + " frames needs about " + megabytes(plan.need) +
                " of free address space, which the limit (ulimit -v) of " +
                megabytes(limit.rlim_cur) + " does not leave";
        return false;
    }
    munmap(room, plan.need);
    return true;
}

// Mesa's renderer waits for ever for a drawing thread it could not start.
// Where the process may start fewer threads than the plan would use (a limit
// on processes), the renderer is given half of those there are, or none
// where that is fewer than two (it then draws on the calling thread), and the
// capture's own threads make do with the rest. The bytes are the same. Sets
// LP_NUM_THREADS wherever the plan's renderers differ from `mesas`, Mesa's
// own choice.
void fitRendererToThreads(capture::Plan& plan, int mesas) {
    const int wanted = plan.contexts * plan.renderers + MESA_OWN_THREADS + plan.encoding.threads +
                       2; // the drawers' own threads, at most two
    const int available = capture::threadsAvailable(wanted);
    if (available < wanted) {
        plan.renderers = available / 2 >= 2 ? std::min(plan.renderers, available / 2) : 0;
    }
    if (plan.renderers != mesas) {
        setenv("LP_NUM_THREADS", std::to_string(plan.renderers).c_str(), 1);
    }
}

int runCapture(const capture::Options& options) {
    std::string error;
    const cpu_set_t allowed = capture::allowedProcessors();
    const int mesas = capture::rendererThreads(allowed);
    capture::Plan plan = capture::plan(options, allowed, mesas, addressRoom());
    if (!fitAddressSpace(options, plan, error)) {
        std::fprintf(stderr, "varnelle-capture: %s\n", error.c_str());
        return 1;
    }
    fitRendererToThreads(plan, mesas);
    return capture::run(options, plan, [&](std::string& why) {
        return capture::makeFrameWriter(options, plan.encoding, why);
    });
}

} // namespace

int main(int argc, char** argv) {
    capture::openStandardDescriptors();
    capture::Options options;
    switch (capture::parse(argc, argv, options)) {
    case capture::Parsed::Done:
        return 0;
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
        std::fprintf(stderr, "varnelle-capture: %s\n", capture::outOfMemory(options).c_str());
    } catch (const std::system_error& e) {
        // Where a thread is refused, the capture makes do with fewer; this
        // is what could not do without one.
        const bool threads = e.code() == std::errc::resource_unavailable_try_again;
        std::fprintf(stderr, "varnelle-capture: %s\n",
                     threads ? capture::threadLimitMessage().c_str() : e.what());
    }
    // The capture has stopped and its unfinished files are gone: what
    // stopped it is said on a line of its own, and ends the process.
    if (capture::interrupted()) {
        capture::endByInterruption();
    }
    // As a shell expects when the reader of a pipe stops early (head, a
    // player closed): quietly, by SIGPIPE.
    if (status != 0 && capture::standardOutputClosed()) {
        capture::endByClosedPipe();
    }
    return status;
}
