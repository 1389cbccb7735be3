// png_io.cpp - 8-bit pictures encoded as PNG, through libpng
#include "capture/png_io.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>

namespace png {

namespace {

struct WriteState {
    const Sink* sink;
    bool failed;
};

void writeBytes(png_structp p, png_bytep data, png_size_t size) {
    auto* state = static_cast<WriteState*>(png_get_io_ptr(p));
    if (!state->failed && !(*state->sink)(data, size)) {
        state->failed = true;
        png_error(p, "write failed");
    }
}

void flushNothing(png_structp) {}

// libpng reports through longjmp; the messages go nowhere, the caller says why.
void quietWarning(png_structp, png_const_charp) {}

} // namespace

bool encode(const Sink& sink, int width, int height, const std::uint8_t* pixels, int pixelBytes,
            Style style) {
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quietWarning);
    if (!p) {
        return false;
    }
    png_infop info = png_create_info_struct(p);
    WriteState state{&sink, false};
    // Nothing with a destructor lives between here and the longjmp target.
    // libpng reports errors only by longjmp.
    if (!info || setjmp(png_jmpbuf(p))) { // NOLINT(cert-err52-cpp)
        png_destroy_write_struct(&p, &info);
        return false;
    }
    png_set_write_fn(p, &state, writeBytes, flushNothing);
    const bool icon = style == Style::Icon;
    png_set_IHDR(p, info, png_uint_32(width), png_uint_32(height), 8,
                 icon ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (icon) {
        png_set_compression_level(p, 9);
    } else {
        // Flat colours compress well unfiltered, and the filter search would
        // cost more than all the rest of the encoding.
        png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    png_write_info(p, info);
    if (!icon && pixelBytes == 4) {
        png_set_filler(p, 0, PNG_FILLER_AFTER); // on writing: strips the fourth byte
    }
    const std::size_t stride = std::size_t(width) * std::size_t(pixelBytes);
    for (int y = 0; y < height; ++y) {
        png_write_row(p, pixels + stride * std::size_t(y));
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return !state.failed;
}

} // namespace png
