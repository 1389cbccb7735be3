// picture.cpp - 8-bit RGB pictures read from PNG files, and compared; RGBA ones read
#include "testkit/picture.h"

#include <png.h>

#include <cstdlib>

namespace testkit {

namespace {

// The pixels of `path` in libpng's `format` (PNG_FORMAT_*); `fileFormat` is
// what libpng found in the file.
bool readAs(const std::string& path, png_uint_32 format, int& width, int& height,
            std::vector<std::uint8_t>& pixels, png_uint_32& fileFormat, std::string& error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = path + ": " + image.message;
        return false;
    }
    // Kept now, because the next line replaces it with the format that libpng is to convert to.
    fileFormat = image.format;
    image.format = format;
    width = int(image.width);
    height = int(image.height);
    // The size follows from the format set above, so this must come after it: a 10 by 4 picture
    // takes 120 bytes as RGB and 160 as RGBA. The zeros count too: when RGB is asked of a file
    // with alpha, libpng composites onto what the buffer holds, here black.
    pixels.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

} // namespace

bool readPng(const std::string& path, Picture& picture, std::string& error) {
    png_uint_32 fileFormat = 0;
    return readAs(path, PNG_FORMAT_RGB, picture.width, picture.height, picture.rgb, fileFormat,
                  error);
}

bool readPngRgba(const std::string& path, RgbaPicture& picture, std::string& error) {
    png_uint_32 fileFormat = 0;
    if (!readAs(path, PNG_FORMAT_RGBA, picture.width, picture.height, picture.rgba, fileFormat,
                error)) {
        return false;
    }
    // Colour and alpha, neither 16 bits a sample (linear) nor a palette.
    picture.rgbaFile = fileFormat == PNG_FORMAT_RGBA;
    return true;
}

long differingPixels(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) {
        return -1;
    }
    long n = 0;
    for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3) {
        // A pixel adds at most 1, however many of its channels differ.
        n += a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
    }
    return n;
}

long differingPixels(const std::vector<std::uint8_t>& rgba, const Picture& still) {
    const std::size_t pixels = std::size_t(still.width) * std::size_t(still.height);
    // The RGBA buffer carries no width or height, so only the pixel count can be checked: 2 by 6
    // pixels would pass against a 3 by 4 still.
    if (rgba.size() != pixels * 4 || still.rgb.size() != pixels * 3) {
        return -1;
    }
    long n = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* a = &rgba[4 * i];
        const std::uint8_t* b = &still.rgb[3 * i];
        // A pixel that is not fully opaque counts even where its colours match, so a cleared one
        // differs from black.
        n += a[3] != 255 || a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
    }
    return n;
}

PictureDiff comparePictures(const Picture& a, const Picture& b, int tolerance) {
    PictureDiff d;
    // Erosion looks at 3 by 3 neighbourhoods, so a picture narrower or lower than 3 has none to
    // test.
    if (a.width != b.width || a.height != b.height || a.width < 3 || a.height < 3) {
        d.differing = d.afterErosion = -1;
        return d;
    }
    const int w = a.width, h = a.height;
    std::vector<bool> off(std::size_t(w) * h);
    for (std::size_t i = 0; i < off.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            // The tolerance itself still passes: with 2, values 100 and 102 agree while 100 and
            // 103 mark the pixel. One channel is enough.
            off[i] = off[i] || std::abs(int(a.rgb[i * 3 + c]) - int(b.rgb[i * 3 + c])) > tolerance;
        }
        d.differing += off[i];
    }
    // A pixel survives erosion only if it and its eight neighbours are all marked, which drops
    // thin edges and keeps solid areas. A line two pixels wide leaves 0, a 3 by 3 block 1 and a 5
    // by 4 block 6. The outermost rows and columns are skipped as centres, which keeps the
    // neighbour index inside the picture.
    for (int y = 1; y + 1 < h; ++y) {
        for (int x = 1; x + 1 < w; ++x) {
            bool all = true;
            for (int dy = -1; dy <= 1 && all; ++dy) {
                for (int dx = -1; dx <= 1 && all; ++dx) {
                    all = off[std::size_t(y + dy) * w + (x + dx)];
                }
            }
            d.afterErosion += all;
        }
    }
    return d;
}

std::string PictureDiff::describe() const {
    if (differing < 0) {
        return "the sizes differ";
    }
    return std::to_string(differing) + " pixels differ, " + std::to_string(afterErosion) +
           " after erosion";
}

} // namespace testkit
