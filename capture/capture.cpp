// capture.cpp - draws the asked frames and hands them to a writer
#include "capture/capture.h"

#include "capture/frame_writer.h"
#include "capture/offscreen_gl.h"
#include "capture/order.h"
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
// set. (main has checked the size against the GL's largest side.)
bool makeContext(const Options& options, std::string& problem) {
    auto gl = std::make_unique<OffscreenGl>();
    if (!gl->create(problem) || !gl->setSize(options.width, options.height, problem)) {
        return false;
    }
    context = std::move(gl);
    return true;
}

// The drawing threads' contexts, each made on its thread as it starts, and
// why the first that could not be made could not.
class Contexts {
  public:
    explicit Contexts(const Options& options) : options(options) {}

    // Makes this thread's context: false where it cannot.
    bool open() {
        std::string why;
        const bool made = makeContext(options, why);
        std::lock_guard<std::mutex> lock(said);
        if (!made && problem.empty()) {
            problem = why;
        }
        return made;
    }
    // Where no thread could be started, or none could make its context, this
    // one draws: with the first context, where it was given one, else with
    // one of its own.
    bool openHere(std::unique_ptr<OffscreenGl>& first) {
        if (!first) {
            return open();
        }
        if (!first->setSize(options.width, options.height, problem)) {
            return false;
        }
        context = std::move(first);
        return true;
    }
    Outcome failure() const { return {Outcome::Failed, problem}; }

  private:
    const Options& options;
    std::mutex said;
    std::string problem;
};

// Hands each frame, in the order the pieces take them, with a copy of the
// scene at its step, to the drawing, and each frame drawn to `write`, in
// order: false where `write` did or the stop came.
template <typename Write>
bool drawAll(const Options& options, const Pieces& pieces, InOrder<DrawJob>& drawing,
             FrameBuffers& buffers, const Stop& stop, Write& write) {
    const auto draw = [bytes = buffers.frameBytes()](DrawJob& j) {
        j.pixels.resize(bytes); // on the drawing thread, which takes the page faults
        drawFrameOf(j.scene.data());
        context->read(j.pixels.data());
    };
    FrameOrder order(options.frameCount(), pieces.frames, pieces.atOnce);
    Scenes scenes;
    for (long k = 0; !stop() && order.next(k);) {
        auto job = std::make_shared<DrawJob>();
        job->step = options.from + k * options.every;
        job->scene = scenes.at(order, k, job->step);
        if (k + 1 == order.pieceEnd(k)) {
            scenes.done(order, k);
        }
        job->pixels = buffers.spare();
        if (!drawing.submit(std::move(job), draw, write)) {
            return false;
        }
    }
    return !stop() && drawing.drain(write);
}

// Runs a call of the writer's: false where it fails, with memory that ran
// out said as any shortage is.
template <typename Call> bool guarded(const Options& options, std::string& error, Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        error = outOfMemory(options);
        return false;
    }
}

// What the run came to, `ok` or not, said on the terminal.
Outcome outcomeOf(bool ok, const Options& options, const FrameWriter& writer, Progress& progress,
                  const std::string& error, const Stop& stop) {
    if (stop()) { // in a frame, the last write, the last sync, or a wait
        progress.abandon();
        return {Outcome::Interrupted, ""};
    }
    const long written = writer.framesDone();
    progress.finish(written);
    if (!ok) {
        // A reader that stopped early is no error.
        if (writer.outputClosed()) {
            return {Outcome::ClosedOutputPipe, ""};
        }
        return {Outcome::Failed, error.empty() ? "cannot finish the output" : error};
    }
    progress.summary(options.output == "-" ? "standard output" : options.output, written,
                     factsOf(options.format).unit, writer.bytes());
    return {};
}

} // namespace

Outcome run(const Options& options, const Plan& plan, const MakeWriter& makeWriter,
            const Stop& stop, std::unique_ptr<OffscreenGl> first) {
    // This thread steps the scene and writes, on the drawing's processors.
    keepTo(plan.drawing);
    Contexts contexts(options);
    // Each context draws whole frames, as many at a time as its buffers.
    WorkerPool drawers({plan.contexts, plan.drawing, {}}, stop,
                       [&contexts] { return contexts.open(); });
    InOrder<DrawJob> drawing(drawers, depthOf(drawers, plan.buffers - 1));
    struct Drop { // the context this thread draws with, where it does: gone by the end
        ~Drop() { context.reset(); }
    } drop;
    if (drawers.size() == 0 && !contexts.openHere(first)) {
        return contexts.failure();
    }
    first.reset();
    if (stop()) {
        return {Outcome::Interrupted, ""};
    }
    FrameBuffers buffers(std::size_t(options.width) * options.height * FRAME_PIXEL_BYTES);
    std::string error;
    const std::unique_ptr<FrameWriter> writer = makeWriter(buffers, error);
    if (!writer) {
        // An open that the stop cut short (a FIFO nobody reads) is the
        // stop's to say.
        return stop() ? Outcome{Outcome::Interrupted, ""} : Outcome{Outcome::Failed, error};
    }
    Progress progress(options.frameCount(), !options.quiet && isatty(STDERR_FILENO));
    // Each frame drawn to the writer, its buffer kept where the writer left it.
    const auto write = [&](DrawJob& j) {
        if (!guarded(options, error, [&] { return writer->take(j.step, j.pixels, error); })) {
            return false;
        }
        progress.update(writer->framesDone());
        if (!j.pixels.empty()) {
            buffers.keep(std::move(j.pixels));
        }
        return true;
    };
    const bool ok = drawAll(options, plan.encoding.pieces, drawing, buffers, stop, write) &&
                    guarded(options, error, [&] { return writer->finish(error); });
    return outcomeOf(ok, options, *writer, progress, error, stop);
}

} // namespace capture
