// frame_writer.cpp - PNG stills and sequences, and the choice of writer
#include "capture/frame_writer.h"

#include "capture/output_file.h"
#include "capture/png_io.h"
#include "capture/worker_pool.h"

#include <cstring>
#include <memory>
#include <new>

namespace capture {

std::vector<std::uint8_t> FrameBuffers::spare() {
    std::vector<std::uint8_t> buffer;
    const std::lock_guard<std::mutex> lock(kept->mutex);
    if (!kept->free.empty()) {
        buffer = std::move(kept->free.back());
        kept->free.pop_back();
    }
    return buffer;
}

std::vector<std::uint8_t> FrameBuffers::copy(const std::uint8_t* pixels) {
    std::vector<std::uint8_t> buffer = spare();
    buffer.resize(size);
    std::memcpy(buffer.data(), pixels, size);
    return buffer;
}

void FrameBuffers::keepIn(Kept& kept, std::vector<std::uint8_t>&& buffer) {
    const std::lock_guard<std::mutex> lock(kept.mutex);
    try {
        kept.free.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // Not kept, then: the caller's frees it.
    }
}

std::shared_ptr<const std::uint8_t[]> FrameBuffers::hold(std::vector<std::uint8_t>&& frame) {
    auto held = std::make_shared<std::vector<std::uint8_t>>(std::move(frame));
    const std::uint8_t* pixels = held->data();
    return {pixels, [k = kept, held](const std::uint8_t*) { keepIn(*k, std::move(*held)); }};
}

namespace {

// Encodes a frame into `out` and syncs it; its name is given by place().
bool encodePng(OutputFile& out, int width, int height, const std::uint8_t* pixels,
               std::string& error) {
    const bool encoded =
        png::encode([&out](const void* data, std::size_t size) { return out.write(data, size); },
                    width, height, pixels, FRAME_PIXEL_BYTES);
    if (!encoded) {
        error = out.writeError();
        out.discard();
        return false;
    }
    return out.sync(error);
}

// A still: its own name, opened before any drawing so that it fails first.
class PngStill : public FrameWriter {
  public:
    PngStill(const Options& o, const Workers&, const FileWatch& watch, std::string& error)
        : options(o), out(watch) {
        opened = out.open(options.output, error);
    }

    bool ok() const { return opened; }

    bool frame(long, const std::uint8_t* pixels, std::string& error) override {
        done = encodePng(out, options.width, options.height, pixels, error) && out.place(error);
        return done;
    }
    bool finish(std::string&) override { return true; }
    unsigned long long bytes() const override { return out.size(); }
    long framesDone() const override { return done ? 1 : 0; }
    bool outputClosed() const override { return out.readerGone(); }

  private:
    Options options;
    OutputFile out;
    bool opened = false, done = false;
};

// A sequence: the frames are independent, so workers encode them and each
// writes and syncs a file of its own, and the syncs overlap; the files get
// their names in frame order. Results are taken in order: the first failure
// is the one reported, and no frame after it is placed.
class PngSequence : public FrameWriter {
  public:
    // Its folder is checked before any drawing, as a still's name is.
    PngSequence(const Options& o, const Workers& encoding, const FileWatch& watch,
                std::string& error)
        : options(o), watch(watch),
          folderOk(OutputFile::folderTakes(o.pattern.format(o.from), error)),
          buffers(std::size_t(o.width) * o.height * FRAME_PIXEL_BYTES), jobs(encoding) {}

    bool ok() const { return folderOk; }

    // A frame handed over is kept as it is, and the drawing gets a kept
    // buffer in its place; one that is only lent is copied.
    bool take(long step, std::vector<std::uint8_t>& pixels, std::string& error) override {
        std::vector<std::uint8_t> frame = buffers.spare();
        frame.swap(pixels);
        return start(step, std::move(frame), error);
    }
    bool frame(long step, const std::uint8_t* pixels, std::string& error) override {
        return start(step, buffers.copy(pixels), error);
    }

    bool finish(std::string& error) override {
        return jobs.drain([this, &error](Job& j) { return tally(j, error); });
    }

    unsigned long long bytes() const override { return total; }
    long framesDone() const override { return done; }

  private:
    // The frame of `step` to a worker, which keeps its buffer once it is coded.
    bool start(long step, std::vector<std::uint8_t> pixels, std::string& error) {
        auto job = std::make_shared<Job>();
        job->pixels = std::move(pixels);
        job->name = options.pattern.format(step);
        job->index = submitted++;
        const int w = options.width, h = options.height;
        return jobs.submit(
            std::move(job),
            [w, h, order = &naming, told = &watch, kept = &buffers](Job& j) {
                bool placed = false;
                try {
                    OutputFile out(*told);
                    j.ok =
                        out.open(j.name, j.error) && encodePng(out, w, h, j.pixels.data(), j.error);
                    kept->keep(std::move(j.pixels)); // before the wait for its turn
                    j.ok = j.ok && order->await(j.index) && (placed = out.place(j.error));
                    j.size = out.size();
                } catch (...) {
                    order->fail(j.index); // the frames after it wait for it
                    throw;
                }
                if (placed) {
                    order->done(j.index);
                } else {
                    order->fail(j.index);
                }
            },
            [this, &error](Job& j) { return tally(j, error); });
    }

    struct Job {
        std::vector<std::uint8_t> pixels;
        std::string name;
        long index = 0; // in the sequence
        bool ok = false;
        std::string error; // empty where an earlier frame failed
        unsigned long long size = 0;
    };

    bool tally(const Job& j, std::string& error) {
        if (!j.ok) {
            error = j.error;
            return false;
        }
        total += j.size;
        ++done;
        return true;
    }

    Options options;
    FileWatch watch;
    bool folderOk = false;
    long submitted = 0, done = 0;
    unsigned long long total = 0;
    // The files get their names in frame order, so that however the run
    // ends, the files there are its frames from the first, with no gap, and
    // --from resumes it. It outlives the jobs, which wait on it.
    Turns naming;
    FrameBuffers buffers; // outlives the jobs, which keep theirs in it
    InOrder<Job> jobs;
};

} // namespace

std::unique_ptr<FrameWriter> openPng(const Options& options, const Workers& encoding,
                                     const FileWatch& watch, std::string& error) {
    return openedWriter<PngStill>(options, encoding, watch, error);
}

std::unique_ptr<FrameWriter> openPngSequence(const Options& options, const Workers& encoding,
                                             const FileWatch& watch, std::string& error) {
    return openedWriter<PngSequence>(options, encoding, watch, error);
}

std::unique_ptr<FrameWriter> makeFrameWriter(const Options& options, const Workers& encoding,
                                             const FileWatch& watch, std::string& error) {
    switch (options.format) {
#define VARNELLE_FORMAT_OPEN(name, opener, facts)                                                  \
    case Format::name:                                                                             \
        return opener(options, encoding, watch, error);
        VARNELLE_FORMATS(VARNELLE_FORMAT_OPEN)
#undef VARNELLE_FORMAT_OPEN
    }
    return nullptr;
}

} // namespace capture
