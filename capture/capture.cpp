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

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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

// Buffers go round: free -> drawn (GL thread) -> written (encoder) -> free.
class Queue {
  public:
    void push(Slot* s) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(s);
        }
        ready.notify_one();
    }
    // Null once closed and empty.
    Slot* pop() {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return !items.empty() || closed; });
        if (items.empty()) {
            return nullptr;
        }
        Slot* s = items.front();
        items.pop_front();
        return s;
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        ready.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Slot*> items;
    bool closed = false;
};

// One drawing context with its buffers, which take every `contexts`th frame.
struct Drawer {
    std::vector<Slot> slots;
    Queue free, drawn;
};

// The second context, made and used on a thread of its own as GL asks: it
// says once whether it could be made, then draws when told to.
class SecondContext {
  public:
    SecondContext(int width, int height) {
        started = startThread(thread, [this, width, height] {
            OffscreenGl gl;
            std::string error;
            made.set_value(gl.create(error) && gl.setSize(width, height, error));
            std::function<void(const OffscreenGl&)> job = work.get_future().get();
            if (job) {
                job(gl);
            }
        });
    }
    ~SecondContext() {
        if (!started) {
            return;
        }
        if (!working) {
            work.set_value(nullptr);
        }
        thread.join();
    }
    SecondContext(const SecondContext&) = delete;
    SecondContext& operator=(const SecondContext&) = delete;

    // False where its thread or its context could not be made.
    bool ok() { return started && made.get_future().get(); }
    void start(std::function<void(const OffscreenGl&)> job) {
        working = true;
        work.set_value(std::move(job));
    }

  private:
    std::promise<bool> made;
    std::promise<std::function<void(const OffscreenGl&)>> work;
    bool started = false, working = false;
    std::thread thread;
};

} // namespace

int run(const Options& options, const Plan& plan, const OffscreenGl& gl, FrameWriter& writer) {
    const long total = options.frameCount();
    Progress progress(total, !options.quiet && isatty(STDERR_FILENO));

    // Where a second context cannot be made, the first draws every frame; it
    // is not tried without threads for it, its renderer and the encoder, for
    // which Mesa would wait for ever (under a limit on processes).
    std::unique_ptr<SecondContext> second;
    const int secondNeeds = plan.renderers + 2;
    if (plan.contexts == 2 && threadsAvailable(secondNeeds) == secondNeeds) {
        second = std::make_unique<SecondContext>(options.width, options.height);
        if (!second->ok()) {
            second.reset();
        }
    }
    std::vector<Drawer> drawers(second ? 2 : 1);
    const long contexts = long(drawers.size());
    for (Drawer& d : drawers) {
        // Frames drawn but not yet written, at most the plan's buffers a
        // context: memory stays flat however many frames are asked.
        d.slots.resize(std::size_t(plan.buffers));
        for (Slot& s : d.slots) {
            s.pixels.resize(std::size_t(options.width) * options.height * FRAME_PIXEL_BYTES);
            d.free.push(&s);
        }
    }

    // Hands a frame to the writer. After the first failure it takes no more,
    // and the drawing stops.
    std::string writeError;
    std::atomic<bool> failed{false};
    const auto write = [&](const Slot& s) {
        if (failed) {
            return;
        }
        try {
            if (writer.frame(s.step, s.pixels.data(), writeError)) {
                progress.update(writer.framesDone());
            } else {
                failed = true;
            }
        } catch (const std::bad_alloc&) {
            writeError = outOfMemory(options);
            failed = true;
        }
    };

    // The encoder: writes frames in the order drawn, taking them from the
    // contexts in turn, and hands every buffer back, so that a context that
    // stopped early has drawn nothing more and the other stops too.
    std::thread encoder;
    const bool overlapped = startThread(encoder, [&] {
        std::vector<bool> ended(drawers.size(), false);
        std::size_t ends = 0;
        for (long k = 0; ends < drawers.size(); ++k) {
            const std::size_t d = std::size_t(k % contexts);
            if (ended[d]) {
                continue;
            }
            Drawer& from = drawers[d];
            Slot* s = from.drawn.pop();
            if (!s) {
                ended[d] = true;
                ++ends;
                continue;
            }
            write(*s);
            from.free.push(s);
        }
    });

    long step = 0; // the scene's
    const auto stepTo = [&](long k, Slot& s) {
        const long wanted = options.from + k * options.every;
        for (; step < wanted; ++step) {
            stepScene();
        }
        s.step = wanted;
    };
    if (!overlapped) {
        // No thread for the writer (a limit on processes): one context, and
        // each frame written before the next is drawn.
        second.reset();
        Slot& s = drawers[0].slots[0];
        for (long k = 0; k < total && !failed; ++k) {
            stepTo(k, s);
            drawFrame();
            gl.read(s.pixels.data());
            write(s);
        }
    } else {
        // The scene is stepped and drawn in the order of the frames, whichever
        // context draws them: the contexts take turns at that, which is quick,
        // and only their rasterising and reading back, where the time goes,
        // overlap.
        Turns turns;
        const auto draw = [&](const OffscreenGl& context, long first, Drawer& d) {
            for (long k = first; k < total && !failed; k += contexts) {
                Slot* s = d.free.pop();
                if (!turns.await(k)) {
                    break;
                }
                stepTo(k, *s);
                drawFrame();
                turns.done(k);
                context.read(s->pixels.data());
                d.drawn.push(s);
            }
            turns.stop(); // frames not drawn here will not be, and nobody waits for them
            d.drawn.close();
        };
        if (second) {
            second->start([&](const OffscreenGl& context) { draw(context, 1, drawers[1]); });
        }
        draw(gl, 0, drawers[0]);
        second.reset(); // waits for its frames
        encoder.join();
    }

    if (writeError.empty() && !writer.finish(writeError) && writeError.empty()) {
        writeError = "cannot finish the output";
    }
    const long written = writer.framesDone();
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
                     sequence ? "file" : "frame", writer.bytes());
    return 0;
}

std::string outOfMemory(const Options& options) {
    return "out of memory for " + std::to_string(options.width) + "x" +
           std::to_string(options.height) + " frames (is the address space limited? see ulimit -v)";
}

} // namespace capture
