// frame_writer.cpp - PNG stills and sequences, and the choice of writer
#include "capture/frame_writer.h"

#include "capture/output_file.h"
#include "capture/png_io.h"
#include "capture/worker_pool.h"

#include <chrono>
#include <deque>
#include <future>
#include <memory>

namespace capture {

namespace {

bool encodePng(OutputFile& out, int width, int height, const std::uint8_t* rgb,
               std::string& error) {
    const bool encoded =
        png::encode([&out](const void* data, std::size_t size) { return out.write(data, size); },
                    width, height, rgb);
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

    bool frame(long, const std::uint8_t* rgb, std::string& error) override {
        return encodePng(out, options.width, options.height, rgb, error);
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

    ~PngSequence() override {
        for (Pending& p : inFlight) {
            p.done.wait(); // a worker may still be writing its frame
        }
    }

    bool ok() const { return true; }

    bool frame(long step, const std::uint8_t* rgb, std::string& error) override {
        auto job = std::make_shared<Job>();
        job->rgb.assign(rgb, rgb + std::size_t(options.width) * options.height * 3);
        const std::string name = options.pattern.format(step);
        const int w = options.width, h = options.height;
        std::future<void> done = pool.submit([job, name, w, h] {
            OutputFile out;
            job->ok =
                out.open(name, job->error) && encodePng(out, w, h, job->rgb.data(), job->error);
            job->size = out.size();
            job->rgb = {};
        });
        inFlight.push_back({std::move(done), job});
        while (!inFlight.empty() && (inFlight.size() > 2 * std::size_t(pool.size()) ||
                                     inFlight.front().done.wait_for(std::chrono::seconds(0)) ==
                                         std::future_status::ready)) {
            if (!takeFront(error)) {
                return false;
            }
        }
        return true;
    }

    bool finish(std::string& error) override {
        while (!inFlight.empty()) {
            if (!takeFront(error)) {
                return false;
            }
        }
        return true;
    }

    unsigned long long bytes() const override { return total; }

  private:
    struct Job {
        std::vector<std::uint8_t> rgb;
        bool ok = false;
        std::string error;
        unsigned long long size = 0;
    };
    struct Pending {
        std::future<void> done;
        std::shared_ptr<Job> job;
    };

    bool takeFront(std::string& error) {
        Pending p = std::move(inFlight.front());
        inFlight.pop_front();
        p.done.get(); // rethrows what the worker threw
        total += p.job->size;
        if (!p.job->ok) {
            error = p.job->error;
            return false;
        }
        return true;
    }

    Options options;
    unsigned long long total = 0;
    WorkerPool pool{encoderThreads()};
    std::deque<Pending> inFlight;
};

} // namespace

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
