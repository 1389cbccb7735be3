// icon.cpp - an icon from a still of the capture: the scene's black made
// transparent, every other colour (the dark faces too) kept opaque
//
//   varnelle_icon STILL.png ICON.png
//
// The icon is 8-bit RGBA with no time or text chunk, so the same still gives
// the same bytes.
#include "testkit/picture.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool writeRgba(const std::string& path, int width, int height, const std::vector<png_byte>& rgba,
               std::string& error) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = p ? png_create_info_struct(p) : nullptr;
    bool ok = false;
    // libpng reports errors only by longjmp.
    if (info && !setjmp(png_jmpbuf(p))) { // NOLINT(cert-err52-cpp)
        png_init_io(p, file);
        png_set_IHDR(p, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(p, 9);
        png_write_info(p, info);
        for (int y = 0; y < height; ++y) {
            png_write_row(p, &rgba[std::size_t(y) * width * 4]);
        }
        png_write_end(p, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&p, &info);
    if (std::fclose(file) != 0 && ok) {
        ok = false;
    }
    if (!ok) {
        error = "libpng could not write it";
        std::remove(path.c_str());
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: varnelle_icon STILL.png ICON.png\n");
        return 2;
    }
    testkit::Picture still;
    std::string error;
    if (!testkit::readPng(argv[1], still, error)) {
        std::fprintf(stderr, "varnelle_icon: %s\n", error.c_str());
        return 1;
    }
    std::vector<png_byte> rgba(std::size_t(still.width) * still.height * 4);
    for (std::size_t i = 0; i < std::size_t(still.width) * still.height; ++i) {
        const std::uint8_t* rgb = &still.rgb[i * 3];
        const bool background = rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0;
        rgba[i * 4] = rgb[0];
        rgba[i * 4 + 1] = rgb[1];
        rgba[i * 4 + 2] = rgb[2];
        rgba[i * 4 + 3] = background ? 0 : 255;
    }
    if (!writeRgba(argv[2], still.width, still.height, rgba, error)) {
        std::fprintf(stderr, "varnelle_icon: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    return 0;
}
