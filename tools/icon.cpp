// icon.cpp - an icon from a still of the capture: the scene's black made
// transparent, every other colour (the dark faces too) kept opaque
//
//   varnelle_icon STILL.png ICON.png
//
// The icon is 8-bit RGBA with no time or text chunk (png::Style::Icon), so
// the same still gives the same bytes.
#include "capture/png_io.h"
#include "testkit/picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes the icon; on failure, nothing is left under its name.
bool writeIcon(const std::string& path, int width, int height,
               const std::vector<std::uint8_t>& rgba, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    bool ok =
        png::encode([file](const void* data,
                           std::size_t size) { return std::fwrite(data, 1, size, file) == size; },
                    width, height, rgba.data(), 4, png::Style::Icon);
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        error = "cannot write it";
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
    std::vector<std::uint8_t> rgba(std::size_t(still.width) * still.height * 4);
    for (std::size_t i = 0; i < std::size_t(still.width) * still.height; ++i) {
        const std::uint8_t* rgb = &still.rgb[i * 3];
        const bool background = rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0;
        rgba[i * 4] = rgb[0];
        rgba[i * 4 + 1] = rgb[1];
        rgba[i * 4 + 2] = rgb[2];
        rgba[i * 4 + 3] = background ? 0 : 255;
    }
    if (!writeIcon(argv[2], still.width, still.height, rgba, error)) {
        std::fprintf(stderr, "varnelle_icon: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    return 0;
}
