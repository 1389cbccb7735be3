// frame_writer.cpp - PNG stills and sequences, and the choice of writer
#include "capture/frame_writer.h"

#include "capture/output_file.h"
#include "capture/png_io.h"
#include "capture/worker_pool.h"

#include <memory>

namespace capture {

namespace {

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
    return out.commit(error);
}

// A still: its own name, opened before any drawing so that it fails first.
class PngStill : public FrameWriter {
  public:
    PngStill(const Options& o, std::string& error) : options(o) {
        opened = out.open(options.output, error);
    }

    bool ok() const { return opened; }

    bool frame(long, const std::uint8_t* pixels, std::string& error) override {
        return encodePng(out, options.width, options.height, pixels, error);
    }
    bool finish(std::string&) override { return true; }
    unsigned long long bytes() const override { return out.size(); }

  private:
    Options options;
    OutputFile out;
    bool opened = false;
};

// A sequence: the frames are independent, so workers encode them and each
// writes, syncs and puts in place a file of its own, and the syncs overlap.
// Results are taken in order: the first failure is the one reported, and
// frames after it that a worker had already written stay, as written frames
// of a sequence do.
class PngSequence : public FrameWriter {
  public:
    PngSequence(const Options& o, std::string&) : options(o) {}

    bool ok() const { return true; }

    bool frame(long step, const std::uint8_t* pixels, std::string& error) override {
        auto job = std::make_shared<Job>();
        job->pixels.assign(pixels, pixels + std::size_t(options.width) * options.height *
                                                FRAME_PIXEL_BYTES);
        job->name = options.pattern.format(step);
        const int w = options.width, h = options.height;
        return jobs.submit(
            std::move(job),
            [w, h](Job& j) {
                OutputFile out;
                j.ok = out.open(j.name, j.error) && encodePng(out, w, h, j.pixels.data(), j.error);
                j.size = out.size();
                j.pixels = {};
            },
            [this, &error](Job& j) { return take(j, error); });
    }

    bool finish(std::string& error) override {
        return jobs.drain([this, &error](Job& j) { return take(j, error); });
    }

    unsigned long long bytes() const override { return total; }

  private:
    struct Job {
        std::vector<std::uint8_t> pixels;
        std::string name;
        bool ok = false;
        std::string error;
        unsigned long long size = 0;
    };

    bool take(const Job& j, std::string& error) {
        total += j.size;
        if (!j.ok) {
            error = j.error;
        }
        return j.ok;
    }

    Options options;
    unsigned long long total = 0;
    InOrder<Job> jobs{encoderThreads()};
};

} // namespace

bool encodesOnWorkers(Format format) {
    return format != Format::Png;
}

double drawingShare(Format format) {
    switch (format) {
    case Format::PngSequence:
        return 1.0 / 3;
    case Format::Gif:
        return 0.5;
    case Format::Y4m:
        return 2.0 / 3;
    case Format::Png:
        break;
    }
    return 1;
}

std::unique_ptr<FrameWriter> makeFrameWriter(const Options& options, std::string& error) {
    switch (options.format) {
    case Format::Gif:
        return makeGifWriter(options, error);
    case Format::Y4m:
        return makeY4mWriter(options, error);
    case Format::PngSequence:
        return openedWriter<PngSequence>(options, error);
    case Format::Png:
        break;
    }
    return openedWriter<PngStill>(options, error);
}

} // namespace capture
