// frame_writer.cpp - PNG stills and sequences, and the choice of writer
#include "capture/frame_writer.h"

#include "capture/output_file.h"
#include "capture/png_io.h"
#include "capture/worker_pool.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

namespace capture {

std::vector<std::uint8_t> FrameBuffers::spare(std::size_t bytes) {
    std::vector<std::uint8_t> buffer;
    const std::lock_guard<std::mutex> lock(kept->mutex);
    for (auto it = kept->free.rbegin(); it != kept->free.rend(); ++it) {
        if (it->size() == bytes) { // a frame's, or a video's planes
            buffer = std::move(*it);
            kept->free.erase(std::next(it).base());
            break;
        }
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

std::string outOfMemory(const Options& options) {
    return "out of memory for " + std::to_string(options.width) + "x" +
           std::to_string(options.height) + " frames (is the address space limited? see ulimit -v)";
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
    PngStill(const Options& o, const Workers&, const FileWatch& watch, FrameBuffers&,
             std::string& error)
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
// their names in frame order, on a lane. Results are taken in order: the
// first failure is the one reported, and no frame after it is placed.
class PngSequence : public FrameWriter {
  public:
    // Its folder is checked before any drawing, as a still's name is.
    PngSequence(const Options& o, const Workers& encoding, const FileWatch& watch,
                FrameBuffers& buffers, std::string& error)
        : options(o), watch(watch),
          folderOk(OutputFile::folderTakes(o.pattern.format(o.from), error)), buffers(buffers),
          pool(encoding, watch.stopped), naming(pool), coding(pool, depthOf(pool)),
          placing(naming, depthOf(pool)) {}

    bool ok() const { return folderOk; }

    // A frame handed over is kept as it is; one that is only lent is copied.
    bool take(long step, std::vector<std::uint8_t>& pixels, std::string& error) override {
        return start(step, std::move(pixels), error);
    }
    bool frame(long step, const std::uint8_t* pixels, std::string& error) override {
        return start(step, buffers.copy(pixels), error);
    }

    bool finish(std::string& error) override {
        return coding.drain([this, &error](Job& j) { return name(j, error); }) &&
               placing.drain([this, &error](Job& j) { return tally(j, error); });
    }

    unsigned long long bytes() const override { return total; }
    long framesDone() const override { return done; }

  private:
    struct Job {
        std::vector<std::uint8_t> pixels;
        std::string name;
        std::unique_ptr<OutputFile> out;
        bool ok = false;
        std::string error; // empty where an earlier frame failed
        unsigned long long size = 0;
    };

    // The frame of `step` to a worker, which keeps its buffer once it is coded.
    bool start(long step, std::vector<std::uint8_t> pixels, std::string& error) {
        auto job = std::make_shared<Job>();
        job->pixels = std::move(pixels);
        job->name = options.pattern.format(step);
        const int w = options.width, h = options.height;
        return coding.submit(
            std::move(job),
            [w, h, told = &watch, kept = &buffers](Job& j) {
                j.out = std::make_unique<OutputFile>(*told);
                j.ok = j.out->open(j.name, j.error) &&
                       encodePng(*j.out, w, h, j.pixels.data(), j.error);
                kept->keep(std::move(j.pixels));
            },
            [this, &error](Job& j) { return name(j, error); });
    }

    // A coded frame's file, in frame order, to the lane that names them.
    bool name(Job& coded, std::string& error) {
        if (!coded.ok) {
            // An earlier frame's naming that failed failed first.
            if (placing.drain([this, &error](Job& j) { return tally(j, error); })) {
                error = coded.error;
            }
            return false;
        }
        return placing.submit(
            std::make_shared<Job>(std::move(coded)),
            [this](Job& j) {
                j.ok = !namingFailed && j.out->place(j.error);
                j.size = j.out->size();
                namingFailed = !j.ok; // on the lane alone, one task at a time
            },
            [this, &error](Job& j) { return tally(j, error); });
    }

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
    long done = 0;
    unsigned long long total = 0;
    FrameBuffers& buffers; // outlives the writer, and so the jobs
    WorkerPool pool;
    // The files get their names in frame order, so that however the run
    // ends, the files there are its frames from the first, with no gap, and
    // --from resumes it.
    Lane naming;
    bool namingFailed = false;
    InOrder<Job> coding;
    InOrder<Job, Lane> placing;
};

} // namespace

std::unique_ptr<FrameWriter> openPng(const Options& options, const Workers& encoding,
                                     const FileWatch& watch, FrameBuffers& buffers,
                                     std::string& error) {
    return openedWriter<PngStill>(options, encoding, watch, buffers, error);
}

std::unique_ptr<FrameWriter> openPngSequence(const Options& options, const Workers& encoding,
                                             const FileWatch& watch, FrameBuffers& buffers,
                                             std::string& error) {
    return openedWriter<PngSequence>(options, encoding, watch, buffers, error);
}

std::unique_ptr<FrameWriter> makeFrameWriter(const Options& options, const Workers& encoding,
                                             const FileWatch& watch, FrameBuffers& buffers,
                                             std::string& error) {
    switch (options.format) {
#define VARNELLE_FORMAT_OPEN(name, opener, facts)                                                  \
    case Format::name:                                                                             \
        return opener(options, encoding, watch, buffers, error);
        VARNELLE_FORMATS(VARNELLE_FORMAT_OPEN)
#undef VARNELLE_FORMAT_OPEN
    }
    return nullptr;
}

} // namespace capture
