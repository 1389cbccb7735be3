// capture.cpp - draws the asked frames and hands them to a writer
#include "capture/capture.h"

#include "capture/frame_writer.h"
#include "capture/offscreen_gl.h"
#include "capture/progress.h"
#include "capture/worker_pool.h"
#include "render/frame.h"
#include "sim/scene.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace capture {

namespace {

// Frames drawn but not yet written, at most BUFFERS of them: memory stays
// flat however many frames are asked.
constexpr int BUFFERS = 3;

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

} // namespace

int run(const Options& options, const OffscreenGl& gl, FrameWriter& writer) {
    const long total = options.frameCount();
    Progress progress(total, !options.quiet && isatty(STDERR_FILENO));

    std::vector<Slot> slots(BUFFERS);
    Queue free, drawn;
    for (Slot& s : slots) {
        s.pixels.resize(std::size_t(options.width) * options.height * FRAME_PIXEL_BYTES);
        free.push(&s);
    }

    // The encoder: writes frames in the order drawn. After the first failure
    // it only hands buffers back, and the GL thread stops drawing.
    std::string writeError;
    long written = 0;
    std::atomic<bool> failed{false};
    std::thread encoder([&] {
        while (Slot* s = drawn.pop()) {
            if (!failed) {
                try {
                    if (writer.frame(s->step, s->pixels.data(), writeError)) {
                        ++written;
                        progress.update(written);
                    } else {
                        failed = true;
                    }
                } catch (const std::bad_alloc&) {
                    writeError = outOfMemory(options);
                    failed = true;
                }
            }
            free.push(s);
        }
    });

    long step = 0;
    for (long k = 0; k < total && !failed; ++k) {
        const long wanted = options.from + k * options.every;
        for (; step < wanted; ++step) {
            stepScene();
        }
        Slot* s = free.pop();
        s->step = wanted;
        drawFrame();
        gl.read(s->pixels.data());
        drawn.push(s);
    }
    drawn.close();
    encoder.join();

    if (writeError.empty() && !writer.finish(writeError) && writeError.empty()) {
        writeError = "cannot finish the output";
    }
    if (!writeError.empty()) {
        progress.finish(written);
        std::fprintf(stderr, "varnelle-capture: %s\n", writeError.c_str());
        return 1;
    }
    progress.finish(written);
    const bool sequence = options.format == Format::PngSequence;
    progress.summary(options.output == "-" ? "standard output" : options.output, written,
                     sequence ? "file" : "frame", writer.bytes());
    return 0;
}

int framesHeld(const Options& options) {
    const int writer = encodesOnWorkers(options.format)
                           ? JOBS_PER_THREAD * encoderThreads() + 2 // and the GIF's previous one
                           : 0;
    return BUFFERS + writer;
}

std::string outOfMemory(const Options& options) {
    return "out of memory for " + std::to_string(options.width) + "x" +
           std::to_string(options.height) + " frames (is the address space limited? see ulimit -v)";
}

} // namespace capture
