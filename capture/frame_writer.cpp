// frame_writer.cpp - PNG stills and sequences, and the choice of writer
#include "capture/frame_writer.h"

#include "capture/output_file.h"
#include "capture/png_io.h"
#include "capture/worker_pool.h"

#include <memory>

namespace capture {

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
          folderOk(OutputFile::folderTakes(o.pattern.format(o.from), error)), jobs(encoding) {}

    bool ok() const { return folderOk; }

    bool frame(long step, const std::uint8_t* pixels, std::string& error) override {
        auto job = std::make_shared<Job>();
        job->pixels.assign(pixels, pixels + std::size_t(options.width) * options.height *
                                                FRAME_PIXEL_BYTES);
        job->name = options.pattern.format(step);
        job->index = submitted++;
        const int w = options.width, h = options.height;
        return jobs.submit(
            std::move(job),
            [w, h, order = &naming, told = &watch](Job& j) {
                bool placed = false;
                try {
                    OutputFile out(*told);
                    j.ok = out.open(j.name, j.error) &&
                           encodePng(out, w, h, j.pixels.data(), j.error) &&
                           order->await(j.index) && (placed = out.place(j.error));
                    j.size = out.size();
                    j.pixels = {};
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
            [this, &error](Job& j) { return take(j, error); });
    }

    bool finish(std::string& error) override {
        return jobs.drain([this, &error](Job& j) { return take(j, error); });
    }

    unsigned long long bytes() const override { return total; }
    long framesDone() const override { return done; }

  private:
    struct Job {
        std::vector<std::uint8_t> pixels;
        std::string name;
        long index = 0; // in the sequence
        bool ok = false;
        std::string error; // empty where an earlier frame failed
        unsigned long long size = 0;
    };

    bool take(const Job& j, std::string& error) {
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
#define VARNELLE_FORMAT_OPEN(name, suffix, numbered, dash, timed, share, shareFromEight,           \
                             onWorkers, unit, opener)                                              \
    case Format::name:                                                                             \
        return opener(options, encoding, watch, error);
        VARNELLE_FORMATS(VARNELLE_FORMAT_OPEN)
#undef VARNELLE_FORMAT_OPEN
    }
    return nullptr;
}

} // namespace capture
