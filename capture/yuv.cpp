// yuv.cpp - frames as Y'CbCr planes
#include "capture/yuv.h"

#include "capture/offscreen_gl.h"

#include <algorithm>
#include <vector>

namespace capture {

namespace {

// Source rows are packed with no padding, so row y starts y * width pixels in. The factors are
// widened to size_t before they are multiplied, which keeps a large frame's offset from
// overflowing int.
const std::uint8_t* rowAt(const std::uint8_t* pixels, const Layout& l, int y) {
    return pixels + FRAME_PIXEL_BYTES * std::size_t(y) * std::size_t(l.width);
}

// `row`'s luma, and its chroma at every pixel into `blue` and `red`.
void convertRow(const std::uint8_t* row, int width, std::uint8_t* luma, std::uint8_t* blue,
                std::uint8_t* red) {
    for (std::size_t x = 0; x < std::size_t(width); ++x) {
        // The first three bytes of a pixel are read as red, green and blue; further bytes, if a
        // pixel has them, are skipped.
        const std::uint8_t* p = row + FRAME_PIXEL_BYTES * x;
        const int r = p[0], g = p[1], b = p[2];
        luma[x] = lumaOf(r, g, b);
        blue[x] = blueOf(r, g, b);
        red[x] = redOf(r, g, b);
    }
}

} // namespace

// For planes that lie back to back in one buffer: luma, then blue, then red, each row as long as
// its plane is wide.
void convertRows(const std::uint8_t* pixels, const Layout& l, int from, int to,
                 std::uint8_t* planes) {
    std::uint8_t* blue = planes + l.lumaBytes();
    convertRows(pixels, l, from, to, planes, l.width, blue, blue + l.chromaBytes(), l.chromaWidth);
}

// `from` and `to` count chroma rows, `to` excluded. With subsampling, chroma row cy reads and
// writes luma rows 2 * cy and 2 * cy + 1, so bands that do not overlap touch separate output rows
// and can be converted at once.
void convertRows(const std::uint8_t* pixels, const Layout& l, int from, int to, std::uint8_t* luma,
                 int lumaStride, std::uint8_t* blue, std::uint8_t* red, int chromaStride) {
    const auto lumaRow = [&](int y) { return luma + std::size_t(y) * std::size_t(lumaStride); };
    const auto chromaAt = [&](int y) { return std::size_t(y) * std::size_t(chromaStride); };
    if (!l.subsample) {
        for (int y = from; y < to; ++y) {
            convertRow(rowAt(pixels, l, y), l.width, lumaRow(y), blue + chromaAt(y),
                       red + chromaAt(y));
        }
        return;
    }
    // The chroma of two rows at every pixel, before it is averaged.
    std::vector<std::uint8_t> fullBlue(2 * std::size_t(l.width)), fullRed(fullBlue.size());
    // Each chroma sample is the rounded mean of the 2x2 block it covers
    // (fewer at an odd edge), centred between its pixels as C420jpeg says.
    for (int cy = from; cy < to; ++cy) {
        // At height 5, cy = 2 leaves min(2, 5 - 4) = 1 row, so nothing is read below the image.
        const int rows = std::min(2, l.height - 2 * cy);
        for (int i = 0; i < rows; ++i) {
            const int y = 2 * cy + i;
            convertRow(rowAt(pixels, l, y), l.width, lumaRow(y),
                       fullBlue.data() + std::size_t(i) * l.width,
                       fullRed.data() + std::size_t(i) * l.width);
        }
        // The second row's pointers are used only by the whole-block loop, which runs zero times
        // where there is one row; the scratch would then hold stale or zero samples there.
        const std::uint8_t *blue0 = fullBlue.data(), *blue1 = blue0 + l.width;
        const std::uint8_t *red0 = fullRed.data(), *red1 = red0 + l.width;
        std::uint8_t* blueLine = blue + chromaAt(cy);
        std::uint8_t* redLine = red + chromaAt(cy);
        // Whole blocks first: four samples, and a mean rounded half up.
        const int whole = rows == 2 ? l.width / 2 : 0;
        for (int cx = 0; cx < whole; ++cx) {
            const int x = 2 * cx;
            blueLine[cx] =
                std::uint8_t((blue0[x] + blue0[x + 1] + blue1[x] + blue1[x + 1] + 2) / 4);
            redLine[cx] = std::uint8_t((red0[x] + red0[x + 1] + red1[x] + red1[x + 1] + 2) / 4);
        }
        // What is left: the last column of an odd width, or the full line where only one row
        // remains. At width 5 with two rows, the loop above did cx 0 and 1, and cx = 2 has one
        // column.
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
            // Adding n / 2 rounds halves up for each block size: two samples summing to 3 give (3
            // + 1) / 2 = 2, and a lone sample stays as it is.
            blueLine[cx] = std::uint8_t((sumB + n / 2) / n);
            redLine[cx] = std::uint8_t((sumR + n / 2) / n);
        }
    }
}

} // namespace capture

namespace capture {

// Copies the channels unconverted into three planes that share one stride. The source is packed by
// `width`, and bytes between `width` and `stride` in the planes are left untouched.
void splitRgb(const std::uint8_t* pixels, int width, int height, std::uint8_t* green,
              std::uint8_t* blue, std::uint8_t* red, int stride) {
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* p = pixels + FRAME_PIXEL_BYTES * std::size_t(y) * std::size_t(width);
        const std::size_t at = std::size_t(y) * std::size_t(stride);
        for (int x = 0; x < width; ++x, p += FRAME_PIXEL_BYTES) {
            red[at + std::size_t(x)] = p[0];
            green[at + std::size_t(x)] = p[1];
            blue[at + std::size_t(x)] = p[2];
        }
    }
}

} // namespace capture
