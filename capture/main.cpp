// main.cpp - varnelle-capture: exact frames of the animation, with no display
#include "capture/capture.h"
#include "capture/frame_writer.h"
#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "capture/process.h"
#include "capture/worker_pool.h"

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

// Mesa's renderer waits for ever for a drawing thread it could not start.
// Where the process may start fewer threads than the capture would use (a
// limit on processes), the renderer is given half of those there are, or none
// where that is fewer than two (it then draws on the calling thread), and the
// capture's own threads make do with the rest. The bytes are the same.
void fitRendererToThreads(const capture::Options& options) {
    const int renderers = capture::rendererThreads();
    const int wanted = capture::drawingContexts(options) * renderers + MESA_OWN_THREADS +
                       capture::encoderThreads() + 2; // the encoder and a second context's
    const int available = capture::threadsAvailable(wanted);
    if (available < wanted) {
        const int given = available / 2 >= 2 ? std::min(renderers, available / 2) : 0;
        setenv("LP_NUM_THREADS", std::to_string(given).c_str(), 1);
    }
}

int runCapture(const capture::Options& options) {
    std::string error;
    capture::shareProcessors(capture::drawingShare(options.format));
    // Before the context is made, so that llvmpipe's threads start on the
    // drawing's processors.
    capture::keepToDrawing();
    capture::Footprint footprint;
    footprint.contexts = capture::drawingContexts(options);
    footprint.threads = capture::encoderThreads() + 1; // and the thread that feeds them
    footprint.frames = capture::framesHeld(options);
    if (!capture::fitsAddressSpace(options.width, options.height, footprint, error)) {
        std::fprintf(stderr, "varnelle-capture: %s\n", error.c_str());
        return 1;
    }
    fitRendererToThreads(options);
    capture::OffscreenGl gl;
    if (!gl.create(error)) {
        std::fprintf(stderr, "varnelle-capture: %s\n", error.c_str());
        return 1;
    }
    if (options.width > gl.maxSize() || options.height > gl.maxSize()) {
        capture::usageError("--size '" + std::to_string(options.width) + "x" +
                            std::to_string(options.height) + "': this GL draws at most " +
                            std::to_string(gl.maxSize()) + " pixels a side");
        return 2;
    }
    if (!gl.setSize(options.width, options.height, error)) {
        std::fprintf(stderr, "varnelle-capture: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<capture::FrameWriter> writer = capture::makeFrameWriter(options, error);
    if (!writer) {
        std::fprintf(stderr, "varnelle-capture: %s\n", error.c_str());
        return 1;
    }
    return capture::run(options, gl, *writer);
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
    // As a shell expects when the reader of a pipe stops early (head, a
    // player closed): quietly, by SIGPIPE.
    if (status != 0 && capture::standardOutputClosed()) {
        capture::endByClosedPipe();
    }
    return status;
}
