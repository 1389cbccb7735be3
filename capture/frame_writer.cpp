// frame_writer.cpp - PNG stills and sequences, and the choice of writer
#include "capture/frame_writer.h"

#include "capture/output_file.h"
#include "capture/png_io.h"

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

// One file a frame: the still's own name, opened before any drawing so that
// it fails first, or the pattern's for a sequence.
class PngWriter : public FrameWriter {
  public:
    PngWriter(const Options& o, std::string& error) : options(o) {
        opened = options.format == Format::PngSequence || out.open(options.output, error);
    }

    bool ok() const { return opened; }

    bool frame(long step, const std::uint8_t* rgb, std::string& error) override {
        if (options.format == Format::PngSequence &&
            !out.open(options.pattern.format(step), error)) {
            return false;
        }
        const bool ok = encodePng(out, options.width, options.height, rgb, error);
        total += out.size();
        return ok;
    }
    bool finish(std::string&) override { return true; }
    unsigned long long bytes() const override { return total; }

  private:
    Options options;
    OutputFile out;
    bool opened = false;
    unsigned long long total = 0;
};

} // namespace

std::unique_ptr<FrameWriter> makeFrameWriter(const Options& options, std::string& error) {
    switch (options.format) {
    case Format::Gif:
        return makeGifWriter(options, error);
    case Format::Y4m:
        return makeY4mWriter(options, error);
    case Format::Png:
    case Format::PngSequence:
        break;
    }
    return openedWriter<PngWriter>(options, error);
}

} // namespace capture
