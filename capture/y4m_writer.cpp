// y4m_writer.cpp - a YUV4MPEG2 stream: a text header, then raw planes a frame
#include "capture/frame_writer.h"
#include "capture/output_file.h"
#include "capture/worker_pool.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

namespace capture {

namespace {

// BT.601 with studio range (Y 16 to 235, chroma 16 to 240), which is what a
// Y4M stream without a colour tag is read as. 8-bit fixed point.
inline std::uint8_t lumaOf(int r, int g, int b) {
    return std::uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t blueOf(int r, int g, int b) {
    return std::uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t redOf(int r, int g, int b) {
    return std::uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// What every frame of the stream starts with.
constexpr char FRAME_TAG[] = "FRAME\n";
constexpr std::size_t TAG_BYTES = sizeof FRAME_TAG - 1;

// The sizes of a stream's planes.
struct Layout {
    int width, height;
    bool subsample;
    int chromaWidth, chromaHeight;
};

const std::uint8_t* rowAt(const std::uint8_t* pixels, const Layout& l, int y) {
    return pixels + FRAME_PIXEL_BYTES * std::size_t(y) * std::size_t(l.width);
}

// `row`'s luma, and its chroma at every pixel into `blue` and `red`.
void convertRow(const std::uint8_t* row, int width, std::uint8_t* luma, std::uint8_t* blue,
                std::uint8_t* red) {
    for (std::size_t x = 0; x < std::size_t(width); ++x) {
        const std::uint8_t* p = row + FRAME_PIXEL_BYTES * x;
        const int r = p[0], g = p[1], b = p[2];
        luma[x] = lumaOf(r, g, b);
        blue[x] = blueOf(r, g, b);
        red[x] = redOf(r, g, b);
    }
}

// Converts the chroma rows `from` to `to` (all rows, without subsampling) of
// `pixels` and the luma rows they cover into `planes`: Y, then Cb and Cr.
void convertRows(const std::uint8_t* pixels, const Layout& l, int from, int to,
                 std::uint8_t* planes) {
    const std::size_t chroma = std::size_t(l.chromaWidth) * l.chromaHeight;
    std::uint8_t* luma = planes;
    std::uint8_t* blue = luma + std::size_t(l.width) * l.height;
    std::uint8_t* red = blue + chroma;
    if (!l.subsample) {
        for (int y = from; y < to; ++y) {
            const std::size_t at = std::size_t(y) * l.width;
            convertRow(rowAt(pixels, l, y), l.width, luma + at, blue + at, red + at);
        }
        return;
    }
    // The chroma of two rows at every pixel, before it is averaged.
    std::vector<std::uint8_t> fullBlue(2 * std::size_t(l.width)), fullRed(fullBlue.size());
    // Each chroma sample is the rounded mean of the 2x2 block it covers
    // (fewer at an odd edge), centred between its pixels as C420jpeg says.
    for (int cy = from; cy < to; ++cy) {
        const int rows = std::min(2, l.height - 2 * cy);
        for (int i = 0; i < rows; ++i) {
            const int y = 2 * cy + i;
            convertRow(rowAt(pixels, l, y), l.width, luma + std::size_t(y) * l.width,
                       fullBlue.data() + std::size_t(i) * l.width,
                       fullRed.data() + std::size_t(i) * l.width);
        }
        const std::uint8_t *blue0 = fullBlue.data(), *blue1 = blue0 + l.width;
        const std::uint8_t *red0 = fullRed.data(), *red1 = red0 + l.width;
        const std::size_t line = std::size_t(cy) * l.chromaWidth;
        // Whole blocks first: four samples, and a mean rounded half up.
        const int whole = rows == 2 ? l.width / 2 : 0;
        for (int cx = 0; cx < whole; ++cx) {
            const int x = 2 * cx;
            blue[line + cx] =
                std::uint8_t((blue0[x] + blue0[x + 1] + blue1[x] + blue1[x + 1] + 2) / 4);
            red[line + cx] = std::uint8_t((red0[x] + red0[x + 1] + red1[x] + red1[x + 1] + 2) / 4);
        }
        for (int cx = whole; cx < l.chromaWidth; ++cx) {
            const int columns = std::min(2, l.width - 2 * cx);
            int sumB = 0, sumR = 0;
            for (int i = 0; i < rows; ++i) {
                for (int j = 0; j < columns; ++j) {
                    const std::size_t at = std::size_t(i) * l.width + std::size_t(2 * cx + j);
                    sumB += fullBlue[at];
                    sumR += fullRed[at];
                }
            }
            const int n = rows * columns;
            blue[line + cx] = std::uint8_t((sumB + n / 2) / n);
            red[line + cx] = std::uint8_t((sumR + n / 2) / n);
        }
    }
}

// Each frame is converted by the workers at once, a band of rows each, and
// written before the next is taken: the frame stays where it was drawn.
class Y4mWriter : public FrameWriter {
  public:
    Y4mWriter(const Options& o, const Workers& encoding, const FileWatch& watch, std::string& error)
        : out(watch), pool(encoding) {
        layout.width = o.width;
        layout.height = o.height;
        layout.subsample = o.y4m420;
        layout.chromaWidth = layout.subsample ? (o.width + 1) / 2 : o.width;
        layout.chromaHeight = layout.subsample ? (o.height + 1) / 2 : o.height;
        if (!out.open(o.output, error)) {
            return;
        }
        opened = true;
        const std::string header = "YUV4MPEG2 W" + std::to_string(o.width) + " H" +
                                   std::to_string(o.height) + " F" + std::to_string(o.fpsNum) +
                                   ":" + std::to_string(o.fpsDen) + " Ip A1:1 " +
                                   (layout.subsample ? "C420jpeg" : "C444") + "\n";
        out.write(header.data(), header.size());
        const std::size_t chroma = std::size_t(layout.chromaWidth) * layout.chromaHeight;
        frameBytes.resize(TAG_BYTES + std::size_t(o.width) * o.height + 2 * chroma);
        std::memcpy(frameBytes.data(), FRAME_TAG, TAG_BYTES);
    }

    bool ok() const { return opened; }

    bool frame(long, const std::uint8_t* pixels, std::string& error) override {
        const int rows = layout.chromaHeight;
        const int bands = std::clamp(pool.size(), 1, rows);
        std::uint8_t* planes = frameBytes.data() + TAG_BYTES;
        std::vector<std::future<void>> done;
        for (int b = 0; b < bands; ++b) {
            const int from = rows * b / bands, to = rows * (b + 1) / bands;
            done.push_back(pool.submit([this, pixels, from, to, planes] {
                convertRows(pixels, layout, from, to, planes);
            }));
        }
        for (std::future<void>& d : done) {
            d.wait(); // every band, before a failed one's exception leaves
        }
        for (std::future<void>& d : done) {
            d.get();
        }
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
    Layout layout{};
    std::vector<std::uint8_t> frameBytes; // FRAME, then the planes
    long frames = 0;
    WorkerPool pool;
};

} // namespace

std::unique_ptr<FrameWriter> openY4m(const Options& options, const Workers& encoding,
                                     const FileWatch& watch, std::string& error) {
    return openedWriter<Y4mWriter>(options, encoding, watch, error);
}

} // namespace capture
