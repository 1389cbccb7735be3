// capture.cpp - draws the asked frames and hands them to a writer
#include "capture/capture.h"

#include "capture/frame_writer.h"
#include "capture/offscreen_gl.h"
#include "capture/order.h"
#include "capture/process.h"
#include "capture/progress.h"
#include "capture/threads.h"
#include "capture/worker_pool.h"
#include "render/frame.h"
#include "sim/cube.h"
#include "sim/scene.h"

#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace capture {

namespace {

// A frame to draw: its step, and the scene's state at that step.
struct DrawJob {
    long step = 0;
    std::vector<Cube> scene;          // CUBE_COUNT cubes, copied from the scene
    std::vector<std::uint8_t> pixels; // read back, FRAME_PIXEL_BYTES a pixel
};

// The scene at the steps of the pieces being drawn: each piece's own copy,
// begun from the scene itself, which only ever steps forward.
class Scenes {
  public:
    // The scene at `step`, the step of the frame at `position` of `order`;
    // the steps asked for in each piece only go forward.
    const std::vector<Cube>& at(const FrameOrder& order, long position, long step) {
        const long piece = order.pieceOf(position);
        auto it = pieces.find(piece);
        if (it == pieces.end()) {
            for (; leadStep < step; ++leadStep) {
                stepScene();
            }
            it = pieces.emplace(piece, Scene{leadStep, {cubes, cubes + CUBE_COUNT}}).first;
        }
        Scene& s = it->second;
        for (; s.step < step; ++s.step) {
            for (Cube& c : s.cubes) {
                c.update(); // as stepScene does
            }
        }
        return s.cubes;
    }
    // The piece of `position` is drawn to its end.
    void done(const FrameOrder& order, long position) { pieces.erase(order.pieceOf(position)); }

  private:
    struct Scene {
        long step;
        std::vector<Cube> cubes;
    };
    long leadStep = 0; // the scene's
    std::map<long, Scene> pieces;
};

// The drawing thread's own context, current on it.
thread_local std::unique_ptr<OffscreenGl> context;

// Makes this thread's context at the options' size: false with `problem`
// set, or with `largest` set to this GL's largest side where the size is
// beyond it.
bool makeContext(const Options& options, std::string& problem, int& largest) {
    auto gl = std::make_unique<OffscreenGl>();
    if (!gl->create(problem)) {
        return false;
    }
    if (!sizeBeyond(options, gl->maxSize()).empty()) {
        largest = gl->maxSize();
        return false;
    }
    if (!gl->setSize(options.width, options.height, problem)) {
        return false;
    }
    context = std::move(gl);
    return true;
}

// Why no context could draw: a usage error where the size is beyond the
// GL's, else a runtime error.
Outcome noContext(const Options& options, const std::string& problem, int largest) {
    if (largest > 0) {
        return {Outcome::Usage, sizeBeyond(options, largest)};
    }
    return {Outcome::Failed, problem};
}

} // namespace

Outcome run(const Options& options, const Plan& plan, const MakeWriter& makeWriter,
            std::unique_ptr<OffscreenGl> first) {
    // This thread steps the scene and writes, on the drawing's processors.
    keepTo(plan.drawing);
    std::mutex said;
    std::string problem;
    int largest = 0;
    const auto open = [&] {
        std::string why;
        int beyond = 0;
        const bool made = makeContext(options, why, beyond);
        std::lock_guard<std::mutex> lock(said);
        if (!made && problem.empty() && largest == 0) {
            problem = why;
            largest = beyond;
        }
        return made;
    };
    // Each context draws whole frames, as many at a time as its buffers.
    InOrder<DrawJob> drawing({plan.contexts, plan.drawing, {}}, open, plan.buffers - 1);
    // Where no thread could be started, or none could make its context,
    // this one draws: with the first context, where it was given one, else
    // with one of its own; gone by the end of the run.
    struct Drop {
        ~Drop() { context.reset(); }
    } drop;
    if (drawing.threads().size() == 0) {
        if (first) {
            if (!first->setSize(options.width, options.height, problem)) {
                return noContext(options, problem, largest);
            }
            context = std::move(first);
        } else if (!open()) {
            return noContext(options, problem, largest);
        }
    }
    first.reset();
    std::string error;
    if (interrupted()) {
        return {Outcome::Interrupted, ""};
    }
    const std::unique_ptr<FrameWriter> writer = makeWriter(error);
    if (!writer) {
        // An open that an interrupt cut short (a FIFO nobody reads) is the
        // interrupt's to say.
        return interrupted() ? Outcome{Outcome::Interrupted, ""} : Outcome{Outcome::Failed, error};
    }
    const long total = options.frameCount();
    Progress progress(total, !options.quiet && isatty(STDERR_FILENO));
    const std::size_t frameBytes = std::size_t(options.width) * options.height * FRAME_PIXEL_BYTES;
    std::vector<std::vector<std::uint8_t>> spare; // buffers of frames written, for reuse
    const auto draw = [frameBytes](DrawJob& j) {
        j.pixels.resize(frameBytes); // on the drawing thread, which takes the page faults
        drawFrameOf(j.scene.data());
        context->read(j.pixels.data());
    };
    const auto write = [&](DrawJob& j) {
        try {
            if (!writer->take(j.step, j.pixels, error)) {
                return false;
            }
        } catch (const std::bad_alloc&) {
            error = outOfMemory(options);
            return false;
        }
        progress.update(writer->framesDone());
        spare.push_back(std::move(j.pixels)); // or the writer's buffer in its place
        return true;
    };

    bool ok = true;
    const Pieces& pieces = plan.encoding.pieces;
    FrameOrder order(total, pieces.frames, pieces.atOnce);
    Scenes scenes;
    for (long k = 0; ok && !interrupted() && order.next(k);) {
        auto job = std::make_shared<DrawJob>();
        job->step = options.from + k * options.every;
        job->scene = scenes.at(order, k, job->step);
        if (k + 1 == order.pieceEnd(k)) {
            scenes.done(order, k);
        }
        if (!spare.empty()) {
            job->pixels = std::move(spare.back());
            spare.pop_back();
        }
        ok = drawing.submit(std::move(job), draw, write);
    }
    ok = ok && !interrupted() && drawing.drain(write) && writer->finish(error);
    if (interrupted()) { // in a frame, the last write, the last sync, or a wait
        progress.abandon();
        return {Outcome::Interrupted, ""};
    }
    const long written = writer->framesDone();
    progress.finish(written);
    if (!ok) {
        // A reader that stopped early is no error.
        if (writer->outputClosed()) {
            return {Outcome::ClosedOutputPipe, ""};
        }
        return {Outcome::Failed, error.empty() ? "cannot finish the output" : error};
    }
    progress.summary(options.output == "-" ? "standard output" : options.output, written,
                     factsOf(options.format).unit, writer->bytes());
    return {};
}

std::string outOfMemory(const Options& options) {
    return "out of memory for " + std::to_string(options.width) + "x" +
           std::to_string(options.height) + " frames (is the address space limited? see ulimit -v)";
}

} // namespace capture
