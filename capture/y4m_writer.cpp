// y4m_writer.cpp - a YUV4MPEG2 stream: a text header, then raw planes a frame
#include "capture/frame_writer.h"
#include "capture/output_file.h"
#include "capture/worker_pool.h"

#include <algorithm>
#include <cstring>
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

// One frame's planes, converted by a worker: each frame depends on no other.
struct Planes {
    std::vector<std::uint8_t> pixels; // the frame, until converted
    std::vector<std::uint8_t> bytes;  // FRAME, then Y, Cb and Cr
};

// The sizes of a stream's planes.
struct Layout {
    int width, height;
    bool subsample;
    int chromaWidth, chromaHeight;
};

const std::uint8_t* pixelAt(const std::uint8_t* pixels, const Layout& l, int x, int y) {
    return pixels + 4 * (std::size_t(y) * l.width + x);
}

// `row`'s luma, and its chroma at every pixel into `blue` and `red`.
void convertRow(const std::uint8_t* row, int width, std::uint8_t* luma, int* blue, int* red) {
    for (int x = 0; x < width; ++x) {
        const int r = row[4 * x], g = row[4 * x + 1], b = row[4 * x + 2];
        luma[x] = lumaOf(r, g, b);
        blue[x] = blueOf(r, g, b);
        red[x] = redOf(r, g, b);
    }
}

void convert(Planes& p, const Layout& l) {
    static const char tag[] = "FRAME\n";
    const std::size_t pixels = std::size_t(l.width) * l.height;
    const std::size_t chroma = std::size_t(l.chromaWidth) * l.chromaHeight;
    p.bytes.resize(sizeof tag - 1 + pixels + 2 * chroma);
    std::memcpy(p.bytes.data(), tag, sizeof tag - 1);
    std::uint8_t* luma = p.bytes.data() + sizeof tag - 1;
    std::uint8_t* blue = luma + pixels;
    std::uint8_t* red = blue + chroma;
    // The chroma of two rows at every pixel, before it is averaged.
    std::vector<int> fullBlue(2 * std::size_t(l.width)), fullRed(fullBlue.size());
    if (!l.subsample) {
        for (int y = 0; y < l.height; ++y) {
            const std::size_t at = std::size_t(y) * l.width;
            convertRow(pixelAt(p.pixels.data(), l, 0, y), l.width, luma + at, fullBlue.data(),
                       fullRed.data());
            for (int x = 0; x < l.width; ++x) {
                blue[at + x] = std::uint8_t(fullBlue[x]);
                red[at + x] = std::uint8_t(fullRed[x]);
            }
        }
        return;
    }
    // Each chroma sample is the rounded mean of the 2x2 block it covers
    // (fewer at an odd edge), centred between its pixels as C420jpeg says.
    for (int cy = 0; cy < l.chromaHeight; ++cy) {
        const int rows = std::min(2, l.height - 2 * cy);
        for (int i = 0; i < rows; ++i) {
            const int y = 2 * cy + i;
            convertRow(pixelAt(p.pixels.data(), l, 0, y), l.width, luma + std::size_t(y) * l.width,
                       fullBlue.data() + std::size_t(i) * l.width,
                       fullRed.data() + std::size_t(i) * l.width);
        }
        for (int cx = 0; cx < l.chromaWidth; ++cx) {
            const int columns = std::min(2, l.width - 2 * cx);
            int sumB = 0, sumR = 0;
            for (int i = 0; i < rows; ++i) {
                for (int j = 0; j < columns; ++j) {
                    sumB += fullBlue[std::size_t(i) * l.width + 2 * cx + j];
                    sumR += fullRed[std::size_t(i) * l.width + 2 * cx + j];
                }
            }
            const int n = rows * columns;
            const std::size_t c = std::size_t(cy) * l.chromaWidth + cx;
            blue[c] = std::uint8_t((sumB + n / 2) / n);
            red[c] = std::uint8_t((sumR + n / 2) / n);
        }
    }
}

// Workers convert the frames to planes, which are written in order.
class Y4mWriter : public FrameWriter {
  public:
    Y4mWriter(const Options& o, std::string& error) {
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
    }

    bool ok() const { return opened; }

    bool frame(long, const std::uint8_t* pixels, std::string& error) override {
        auto planes = std::make_shared<Planes>();
        planes->pixels.assign(pixels, pixels + std::size_t(layout.width) * layout.height *
                                                   FRAME_PIXEL_BYTES);
        return jobs.submit(
            std::move(planes),
            [l = layout](Planes& p) {
                convert(p, l);
                p.pixels = {};
            },
            [this, &error](const Planes& p) { return write(p, error); });
    }

    bool finish(std::string& error) override {
        return jobs.drain([this, &error](const Planes& p) { return write(p, error); }) &&
               out.commit(error);
    }

    unsigned long long bytes() const override { return out.size(); }

  private:
    bool write(const Planes& p, std::string& error) {
        if (!out.write(p.bytes.data(), p.bytes.size())) {
            error = out.writeError();
            return false;
        }
        return true;
    }

    OutputFile out;
    bool opened = false;
    Layout layout{};
    InOrder<Planes> jobs{encoderThreads()};
};

} // namespace

std::unique_ptr<FrameWriter> makeY4mWriter(const Options& options, std::string& error) {
    return openedWriter<Y4mWriter>(options, error);
}

} // namespace capture
