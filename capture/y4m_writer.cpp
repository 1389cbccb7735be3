// y4m_writer.cpp - a YUV4MPEG2 stream: a text header, then raw planes a frame
#include "capture/frame_writer.h"
#include "capture/output_file.h"

#include <algorithm>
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

class Y4mWriter : public FrameWriter {
  public:
    Y4mWriter(const Options& o, std::string& error)
        : width(o.width), height(o.height), subsample(o.y4m420) {
        if (!out.open(o.output, error)) {
            return;
        }
        opened = true;
        const std::string header = "YUV4MPEG2 W" + std::to_string(width) + " H" +
                                   std::to_string(height) + " F" + std::to_string(o.fpsNum) + ":" +
                                   std::to_string(o.fpsDen) + " Ip A1:1 " +
                                   (subsample ? "C420jpeg" : "C444") + "\n";
        out.write(header.data(), header.size());
        const std::size_t pixels = std::size_t(width) * height;
        luma.resize(pixels);
        if (subsample) {
            chromaWidth = (width + 1) / 2;
            chromaHeight = (height + 1) / 2;
        } else {
            chromaWidth = width;
            chromaHeight = height;
        }
        blue.resize(std::size_t(chromaWidth) * chromaHeight);
        red.resize(blue.size());
    }

    bool ok() const { return opened; }

    bool frame(long, const std::uint8_t* rgb, std::string& error) override {
        convert(rgb);
        static const char tag[] = "FRAME\n";
        if (!out.write(tag, sizeof tag - 1) || !out.write(luma.data(), luma.size()) ||
            !out.write(blue.data(), blue.size()) || !out.write(red.data(), red.size())) {
            error = out.writeError();
            return false;
        }
        return true;
    }

    bool finish(std::string& error) override { return out.commit(error); }
    unsigned long long bytes() const override { return out.size(); }

  private:
    void convert(const std::uint8_t* rgb) {
        const std::size_t pixels = luma.size();
        if (!subsample) {
            for (std::size_t i = 0; i < pixels; ++i) {
                const int r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
                luma[i] = lumaOf(r, g, b);
                blue[i] = blueOf(r, g, b);
                red[i] = redOf(r, g, b);
            }
            return;
        }
        for (std::size_t i = 0; i < pixels; ++i) {
            luma[i] = lumaOf(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
        }
        // Each chroma sample is the rounded mean of the 2x2 block it covers
        // (fewer at an odd edge), centred between its pixels as C420jpeg says.
        for (int cy = 0; cy < chromaHeight; ++cy) {
            for (int cx = 0; cx < chromaWidth; ++cx) {
                int sumB = 0, sumR = 0, n = 0;
                for (int y = 2 * cy; y < std::min(2 * cy + 2, height); ++y) {
                    for (int x = 2 * cx; x < std::min(2 * cx + 2, width); ++x) {
                        const std::uint8_t* p = rgb + 3 * (std::size_t(y) * width + x);
                        sumB += blueOf(p[0], p[1], p[2]);
                        sumR += redOf(p[0], p[1], p[2]);
                        ++n;
                    }
                }
                const std::size_t c = std::size_t(cy) * chromaWidth + cx;
                blue[c] = std::uint8_t((sumB + n / 2) / n);
                red[c] = std::uint8_t((sumR + n / 2) / n);
            }
        }
    }

    OutputFile out;
    bool opened = false;
    int width, height;
    bool subsample;
    int chromaWidth = 0, chromaHeight = 0;
    std::vector<std::uint8_t> luma, blue, red;
};

} // namespace

std::unique_ptr<FrameWriter> makeY4mWriter(const Options& options, std::string& error) {
    return openedWriter<Y4mWriter>(options, error);
}

} // namespace capture
