// capture.cpp - draws the asked frames and hands them to a writer
#include "capture/capture.h"

#include "capture/frame_writer.h"
#include "capture/offscreen_gl.h"
#include "capture/process.h"
#include "capture/progress.h"
#include "capture/worker_pool.h"
#include "render/frame.h"
#include "sim/scene.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace capture {

namespace {

struct Slot {
    long step = 0;
    std::vector<std::uint8_t> pixels;
};

// Makes the context current on this thread at the options' size: false with
// `problem` set, or with `largest` set to this GL's largest side where the
// size is beyond it.
bool makeContext(OffscreenGl& gl, const Options& options, std::string& problem, int& largest) {
    if (!gl.create(problem)) {
        return false;
    }
    if (options.width > gl.maxSize() || options.height > gl.maxSize()) {
        largest = gl.maxSize();
        return false;
    }
    return gl.setSize(options.width, options.height, problem);
}

// A drawing context with its buffers, on a thread of its own as GL asks: it
// says once whether its context could be made at the frames' size, then
// draws the frames it is given, or ends unused. Buffers go round: free ->
// drawn (this thread) -> written (the writer) -> free.
class Drawer {
  public:
    using Job = std::function<void(const OffscreenGl&, Drawer&)>;

    explicit Drawer(int buffers) : slots(std::size_t(buffers)) {}
    ~Drawer() {
        if (started) {
            if (!released) {
                go.set_value(nullptr);
            }
            thread.join();
        }
    }
    Drawer(const Drawer&) = delete;
    Drawer& operator=(const Drawer&) = delete;

    // Starts the thread, which makes its context and then fills its buffers,
    // as the other drawers do theirs: false where it could not be started.
    bool start(const Options& options) {
        started = startThread(thread, [this, &options] {
            OffscreenGl gl;
            bool ok = makeContext(gl, options, error, largestSide);
            if (ok) {
                try {
                    for (Slot& s : slots) {
                        s.pixels.resize(std::size_t(options.width) * options.height *
                                        FRAME_PIXEL_BYTES);
                        free.push(&s);
                    }
                } catch (const std::bad_alloc&) {
                    error = outOfMemory(options);
                    ok = false;
                }
            }
            made.set_value(ok);
            if (const Job job = go.get_future().get()) {
                job(gl, *this);
            }
        });
        return started;
    }
    // Waits for the started thread's word: false where the context could not
    // be made, problem() says why, and largest() is this GL's largest side
    // where the size is beyond it; false too where an interrupt came first.
    bool ready() {
        std::future<bool> word = made.get_future();
        return awaitUnlessInterrupted(word) && word.get();
    }
    // Runs `job` on the drawer's thread, with its context.
    void release(Job job) {
        released = true;
        go.set_value(std::move(job));
    }

    const std::string& problem() const { return error; }
    int largest() const { return largestSide; }

    std::vector<Slot> slots;
    BlockingQueue<Slot*> free, drawn;

  private:
    std::promise<bool> made;
    std::promise<Job> go;
    bool started = false, released = false;
    std::string error;
    int largestSide = 0;
    std::thread thread;
};

// Why no context could draw: a usage error (status 2) where the size is
// beyond the GL's, else a runtime error (1).
int noContext(const Options& options, const std::string& problem, int largest) {
    if (largest > 0) {
        usageError("--size '" + std::to_string(options.width) + "x" +
                   std::to_string(options.height) + "': this GL draws at most " +
                   std::to_string(largest) + " pixels a side");
        return 2;
    }
    std::fprintf(stderr, "varnelle-capture: %s\n", problem.c_str());
    return 1;
}

} // namespace

int run(const Options& options, const Plan& plan, const MakeWriter& makeWriter) {
    const long total = options.frameCount();
    // This thread writes, on the drawing's path; the drawers it starts, and
    // the renderers they start with their contexts, keep to the same
    // processors.
    keepTo(plan.drawing);

    // The plan's drawers, their contexts made at once. One that cannot be
    // made leaves its frames to the others, and so does one whose thread
    // cannot be started (under a limit on processes: llvmpipe's renderers
    // were started before, with the first context); where not even the
    // first's thread can be started, this thread draws and writes each frame
    // in turn.
    std::vector<std::unique_ptr<Drawer>> started;
    bool threaded = true;
    for (int i = 0; i < plan.contexts; ++i) {
        auto d = std::make_unique<Drawer>(plan.buffers);
        if (!d->start(options)) {
            threaded = i > 0;
            break;
        }
        started.push_back(std::move(d));
    }
    std::vector<std::unique_ptr<Drawer>> drawers;
    std::string problem;
    int largest = 0;
    for (std::unique_ptr<Drawer>& d : started) {
        if (d->ready()) {
            drawers.push_back(std::move(d));
        } else if (problem.empty() && largest == 0) {
            problem = d->problem();
            largest = d->largest();
        }
    }
    if (interrupted()) {
        return 1;
    }
    std::unique_ptr<OffscreenGl> own;
    if (!threaded) {
        own = std::make_unique<OffscreenGl>();
        if (!makeContext(*own, options, problem, largest)) {
            return noContext(options, problem, largest);
        }
    } else if (drawers.empty()) {
        return noContext(options, problem, largest);
    }

    std::string writeError;
    if (interrupted()) {
        return 1;
    }
    const std::unique_ptr<FrameWriter> writer = makeWriter(writeError);
    if (!writer) {
        // An open that an interrupt cut short (a FIFO nobody reads) is the
        // interrupt's to say, on main's line.
        if (!interrupted()) {
            std::fprintf(stderr, "varnelle-capture: %s\n", writeError.c_str());
        }
        return 1;
    }
    Progress progress(total, !options.quiet && isatty(STDERR_FILENO));

    // Hands a frame to the writer. After the first failure it takes no more,
    // and the drawing stops.
    std::atomic<bool> failed{false};
    const auto write = [&](const Slot& s) {
        if (interrupted()) {
            failed = true; // and the drawing stops
        }
        if (failed) {
            return;
        }
        try {
            if (writer->frame(s.step, s.pixels.data(), writeError)) {
                progress.update(writer->framesDone());
            } else {
                failed = true;
            }
        } catch (const std::bad_alloc&) {
            writeError = outOfMemory(options);
            failed = true;
        }
    };

    long step = 0; // the scene's
    const auto stepTo = [&](long k, Slot& s) {
        const long wanted = options.from + k * options.every;
        for (; step < wanted; ++step) {
            stepScene();
        }
        s.step = wanted;
    };
    if (own) {
        Slot s;
        s.pixels.resize(std::size_t(options.width) * options.height * FRAME_PIXEL_BYTES);
        for (long k = 0; k < total && !failed && !interrupted(); ++k) {
            stepTo(k, s);
            drawFrame();
            own->read(s.pixels.data());
            write(s);
        }
    } else {
        // Drawer i draws frames i, i + n, i + 2n... of n. The scene is
        // stepped and drawn in the order of the frames, whichever drawer
        // draws them: they take turns at that, which is quick, and only their
        // rasterising and reading back, where the time goes, overlap.
        const long n = long(drawers.size());
        Turns turns;
        for (long i = 0; i < n; ++i) {
            drawers[std::size_t(i)]->release([&, i](const OffscreenGl& gl, Drawer& d) {
                for (long k = i; k < total && !failed && !interrupted(); k += n) {
                    Slot* s = nullptr;
                    if (!d.free.popUnlessInterrupted(s) || !turns.await(k)) {
                        break;
                    }
                    stepTo(k, *s);
                    drawFrame();
                    turns.done(k);
                    gl.read(s->pixels.data());
                    d.drawn.push(s);
                }
                turns.stop(); // frames not drawn here will not be, and nobody waits for them
                d.drawn.close();
            });
        }
        // This thread writes the frames in the order drawn, taking them from
        // the drawers in turn, and hands every buffer back, so that a drawer
        // that stopped early has drawn nothing more and the others stop too.
        std::vector<bool> ended(drawers.size(), false);
        std::size_t ends = 0;
        for (long k = 0; ends < drawers.size(); ++k) {
            const std::size_t d = std::size_t(k % n);
            if (ended[d]) {
                continue;
            }
            Slot* s = nullptr;
            if (!drawers[d]->drawn.popUnlessInterrupted(s)) {
                ended[d] = true;
                ++ends;
                continue;
            }
            write(*s);
            drawers[d]->free.push(s);
        }
        drawers.clear(); // their threads have ended their jobs
    }

    if (interrupted()) {
        progress.abandon(); // main says why, on a line of its own
        return 1;
    }
    if (writeError.empty() && !writer->finish(writeError) && writeError.empty()) {
        writeError = "cannot finish the output";
    }
    if (interrupted()) { // in the last write, the last sync, or a wait for a worker
        progress.abandon();
        return 1;
    }
    const long written = writer->framesDone();
    progress.finish(written);
    if (!writeError.empty()) {
        // A reader that stopped early is no error: main ends by SIGPIPE.
        if (!standardOutputClosed()) {
            std::fprintf(stderr, "varnelle-capture: %s\n", writeError.c_str());
        }
        return 1;
    }
    const bool sequence = options.format == Format::PngSequence;
    progress.summary(options.output == "-" ? "standard output" : options.output, written,
                     sequence ? "file" : "frame", writer->bytes());
    return 0;
}

std::string outOfMemory(const Options& options) {
    return "out of memory for " + std::to_string(options.width) + "x" +
           std::to_string(options.height) + " frames (is the address space limited? see ulimit -v)";
}

} // namespace capture
