// frame_writer.cpp - PNG stills and sequences, and the choice of writer
#include "frame_writer.h"

#include "output_file.h"
#include "png_io.h"

namespace capture {

namespace {

bool writePng(const std::string& name, int width, int height, const std::uint8_t* rgb,
              std::string& error) {
    OutputFile out;
    if (!out.open(name, error)) {
        return false;
    }
    const bool encoded =
        png::encode([&out](const void* data, std::size_t size) { return out.write(data, size); },
                    width, height, rgb);
    if (!encoded) {
        error = out.writeError();
        return false;
    }
    return out.commit(error);
}

// One file a frame: the still's own name, or the pattern's for a sequence.
class PngWriter : public FrameWriter {
  public:
    explicit PngWriter(const Options& o) : options(o) {}

    bool frame(long step, const std::uint8_t* rgb, std::string& error) override {
        const std::string name =
            options.format == Format::PngSequence ? options.pattern.format(step) : options.output;
        return writePng(name, options.width, options.height, rgb, error);
    }
    bool finish(std::string&) override { return true; }

  private:
    Options options;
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
    return std::make_unique<PngWriter>(options);
}

} // namespace capture
