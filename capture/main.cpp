// main.cpp - varnelle-capture: exact frames of the animation, with no display
#include "capture/capture.h"
#include "capture/frame_writer.h"
#include "capture/offscreen_gl.h"
#include "capture/options.h"
#include "capture/output_file.h"
#include "capture/worker_pool.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace {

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
    try {
        return runCapture(options);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "varnelle-capture: %s\n", capture::outOfMemory(options).c_str());
        return 1;
    }
}
