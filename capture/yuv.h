// yuv.h - frames as Y'CbCr planes, BT.601 with studio range (Y 16 to 235,
// chroma 16 to 240): what a Y4M stream without a colour tag is read as, and
// what the WebM video is tagged with
#pragma once

#include <cstddef>
#include <cstdint>

namespace capture {

// The sizes of a frame's planes: chroma at every pixel, or one sample for
// each 2x2 block (fewer at an odd edge), centred between its pixels.
struct Layout {
    int width = 0, height = 0;
    bool subsample = false;
    int chromaWidth = 0, chromaHeight = 0;

    static Layout of(int width, int height, bool subsample) {
        return {width, height, subsample, subsample ? (width + 1) / 2 : width,
                subsample ? (height + 1) / 2 : height};
    }
    std::size_t lumaBytes() const { return std::size_t(width) * std::size_t(height); }
    std::size_t chromaBytes() const { return std::size_t(chromaWidth) * std::size_t(chromaHeight); }
};

// 8-bit fixed point, as every reader of the planes expects of them.
inline std::uint8_t lumaOf(int r, int g, int b) {
    return std::uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t blueOf(int r, int g, int b) {
    return std::uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t redOf(int r, int g, int b) {
    return std::uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Converts the chroma rows `from` to `to` (all rows, without subsampling) of
// `pixels` (FRAME_PIXEL_BYTES a pixel, top row first) and the luma rows they
// cover into three planes: Y, then Cb and Cr, packed one after the other
// in `planes`...
void convertRows(const std::uint8_t* pixels, const Layout& l, int from, int to,
                 std::uint8_t* planes);
// ...or each where it is, its rows `lumaStride` and `chromaStride` bytes apart.
void convertRows(const std::uint8_t* pixels, const Layout& l, int from, int to, std::uint8_t* luma,
                 int lumaStride, std::uint8_t* blue, std::uint8_t* red, int chromaStride);

} // namespace capture

namespace capture {

// The frame's green, blue and red as three planes, rows `stride` bytes apart:
// VP9's RGB form, in which the first plane is green.
void splitRgb(const std::uint8_t* pixels, int width, int height, std::uint8_t* green,
              std::uint8_t* blue, std::uint8_t* red, int stride);

} // namespace capture
