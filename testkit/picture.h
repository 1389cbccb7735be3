// picture.h - 8-bit RGB pictures read from PNG files, and compared; RGBA ones read
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Three bytes a pixel, top row first.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Reads an 8-bit RGB or RGBA PNG (alpha is dropped), through libpng. On
// failure, returns false and says why in `error`, naming the file.
bool readPng(const std::string& path, Picture& picture, std::string& error);

// Four bytes a pixel, top row first, as a program that asks libpng for RGBA
// gets them; `rgbaFile` says whether libpng finds colour and alpha in the file
// itself at 8 bits a sample and without a palette (colour type 6, or 2 with a
// tRNS chunk), rather than adding an alpha of 255 on the way.
struct RgbaPicture {
    int width = 0, height = 0;
    bool rgbaFile = false;
    std::vector<std::uint8_t> rgba;
};

// Reads a PNG of any kind as 8-bit RGBA, through libpng. On failure, returns
// false and says why in `error`, naming the file.
bool readPngRgba(const std::string& path, RgbaPicture& picture, std::string& error);

// Pixels unlike in any channel; -1 where the sizes differ.
long differingPixels(const Picture& a, const Picture& b);

// Pixels of `rgba` (four bytes a pixel, alpha last, top row first, of
// `still`'s size) that are not `still`'s colour fully opaque: a pixel left
// transparent differs whatever its colour. -1 where the sizes differ.
long differingPixels(const std::vector<std::uint8_t>& rgba, const Picture& still);

// Two GL implementations (or one on two architectures) may disagree on a
// pixel here and there: a colour a level off, a line one pixel wide along an
// edge on the other side. A real fault (a frame one step off, a face drawn
// wrong) leaves areas. So a pixel differs when a channel is off by more than
// `tolerance` levels, and the pictures match when fewer than `maxDiffering`
// pixels differ and none is left after a 3 x 3 erosion: no differing pixel has
// all eight neighbours differing too.
struct PictureDiff {
    int differing = 0;    // -1 when the sizes differ
    int afterErosion = 0; // -1 when the sizes differ

    bool matches(int maxDiffering) const {
        return differing >= 0 && differing < maxDiffering && afterErosion == 0;
    }
    std::string describe() const;
};
PictureDiff comparePictures(const Picture& a, const Picture& b, int tolerance);

} // namespace testkit
