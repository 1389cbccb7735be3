// y4m_writer.cpp - a YUV4MPEG2 stream: a text header, then raw planes a frame
#include "capture/frame_writer.h"
#include "capture/output_file.h"
#include "capture/worker_pool.h"
#include "capture/yuv.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace capture {

namespace {

// What every frame of the stream starts with.
constexpr char FRAME_TAG[] = "FRAME\n";
constexpr std::size_t TAG_BYTES = sizeof FRAME_TAG - 1;

// Each frame is converted by the workers at once, a band of rows each, and
// written before the next is taken: the frame stays where it was drawn.
class Y4mWriter : public FrameWriter {
  public:
    Y4mWriter(const Options& o, const Workers& encoding, const FileWatch& watch, FrameBuffers&,
              std::string& error)
        : out(watch), layout(Layout::of(o.width, o.height, o.y4m420)),
          pool(encoding, watch.stopped) {
        if (!out.open(o.output, error)) {
            return;
        }
        opened = true;
        const std::string header = "YUV4MPEG2 W" + std::to_string(o.width) + " H" +
                                   std::to_string(o.height) + " F" + std::to_string(o.fpsNum) +
                                   ":" + std::to_string(o.fpsDen) + " Ip A1:1 " +
                                   (layout.subsample ? "C420jpeg" : "C444") + "\n";
        out.write(header.data(), header.size());
        frameBytes.resize(TAG_BYTES + layout.lumaBytes() + 2 * layout.chromaBytes());
        std::memcpy(frameBytes.data(), FRAME_TAG, TAG_BYTES);
    }

    bool ok() const { return opened; }

    bool frame(long, const std::uint8_t* pixels, std::string& error) override {
        const int rows = layout.chromaHeight;
        const int bands = std::clamp(pool.size(), 1, rows);
        std::uint8_t* planes = frameBytes.data() + TAG_BYTES;
        pool.split(bands, [this, pixels, rows, bands, planes](int b) {
            convertRows(pixels, layout, rows * b / bands, rows * (b + 1) / bands, planes);
        });
        if (!out.write(frameBytes.data(), frameBytes.size())) {
            error = out.writeError();
            return false;
        }
        ++frames;
        return true;
    }

    bool finish(std::string& error) override { return out.commit(error); }

    unsigned long long bytes() const override { return out.size(); }
    long framesDone() const override { return frames; }
    bool outputClosed() const override { return out.readerGone(); }

  private:
    OutputFile out;
    bool opened = false;
    Layout layout;
    std::vector<std::uint8_t> frameBytes; // FRAME, then the planes
    long frames = 0;
    WorkerPool pool;
};

} // namespace

std::unique_ptr<FrameWriter> openY4m(const Options& options, const Workers& encoding,
                                     const FileWatch& watch, FrameBuffers& buffers,
                                     std::string& error) {
    return openedWriter<Y4mWriter>(options, encoding, watch, buffers, error);
}

} // namespace capture
