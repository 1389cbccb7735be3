// png_io.cpp - 8-bit pictures encoded as PNG: frames through libdeflate, icons through libpng
#include "capture/png_io.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace png {

namespace {

// --- frames: filtered rows, one zlib stream from libdeflate, PNG's chunks ---

// libdeflate's level for frames. Measured on the whole animation (see
// bench/png_choices): with the rows filtered by "up", level 5 takes a third of
// the time of zlib's default on unfiltered rows, for files a tenth smaller at
// 640x640 and a fifth smaller at 2048x2048; the levels above cost more time
// than they save bytes.
constexpr int FRAME_LEVEL = 5;

// PNG's filter type 2, "up": each byte less the byte above it, which turns the
// rows inside a flat face and the black background into runs of zeros.
constexpr std::uint8_t FILTER_UP = 2;

// The most bytes of the compressed stream an IDAT chunk holds, far below
// PNG's 2^31 - 1 so that no chunk length can overflow.
constexpr std::size_t MOST_IDAT = std::size_t(1) << 20;

void putWord(std::uint8_t* to, std::uint32_t value) { // big-endian, as PNG stores numbers
    to[0] = std::uint8_t(value >> 24);
    to[1] = std::uint8_t(value >> 16);
    to[2] = std::uint8_t(value >> 8);
    to[3] = std::uint8_t(value);
}

// One chunk: its length, its type, its data and the CRC of type and data.
bool putChunk(const Sink& sink, const char (&type)[5], const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    putWord(head, std::uint32_t(size));
    std::memcpy(head + 4, type, 4);
    // libdeflate_crc32, as zlib's crc32, starts afresh when given no data
    // (a null pointer): an empty chunk's CRC is its type's alone.
    std::uint32_t crc = std::uint32_t(libdeflate_crc32(0, type, 4));
    if (size > 0) {
        crc = std::uint32_t(libdeflate_crc32(crc, data, size));
    }
    std::uint8_t tail[4];
    putWord(tail, crc);
    return sink(head, sizeof head) && (size == 0 || sink(data, size)) && sink(tail, sizeof tail);
}

// The rows of RGB that a PNG's stream holds, each after its filter byte, from
// pixels of PixelBytes (the fourth, when there is one, dropped). Each row is
// packed first, then less the row packed before it, so that the subtraction
// runs over plain arrays.
template <int PixelBytes>
void filterRows(std::uint8_t* rows, std::size_t width, std::size_t height,
                const std::uint8_t* pixels, std::uint8_t* packed, std::uint8_t* above) {
    const std::size_t in = width * PixelBytes, out = width * 3 + 1, rgb = width * 3;
    std::memset(above, 0, rgb); // "up" takes the row above the first as zeros
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + y * in;
        if (PixelBytes == 4) {
            for (std::size_t x = 0; x + 1 < width; ++x) {
                std::memcpy(packed + 3 * x, row + 4 * x, 4); // the fourth byte is the next pixel's
            }
            std::memcpy(packed + 3 * (width - 1), row + 4 * (width - 1), 3);
        } else {
            std::memcpy(packed, row, rgb);
        }
        std::uint8_t* to = rows + y * out;
        to[0] = FILTER_UP;
        for (std::size_t i = 0; i < rgb; ++i) {
            to[i + 1] = std::uint8_t(packed[i] - above[i]);
        }
        std::swap(packed, above);
    }
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

bool encodeFrame(const Sink& sink, int width, int height, const std::uint8_t* pixels,
                 int pixelBytes) {
    // A thread's compressor is kept: making one costs more than a small frame.
    thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
        libdeflate_alloc_compressor(FRAME_LEVEL));
    if (!compressor || width < 1 || height < 1 || (pixelBytes != 3 && pixelBytes != 4)) {
        return false;
    }
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    const std::size_t rowsSize = (w * 3 + 1) * h;
    // A thread's rows are kept for its next frame, which spares the page
    // faults of a fresh buffer each time. Of the stream's room, left
    // uninitialised, only what libdeflate writes is ever touched.
    thread_local std::vector<std::uint8_t> rows, packed;
    rows.resize(rowsSize);
    packed.resize(6 * w);
    if (pixelBytes == 4) {
        filterRows<4>(rows.data(), w, h, pixels, packed.data(), packed.data() + 3 * w);
    } else {
        filterRows<3>(rows.data(), w, h, pixels, packed.data(), packed.data() + 3 * w);
    }
    const std::size_t room = libdeflate_zlib_compress_bound(compressor.get(), rowsSize);
    const std::unique_ptr<std::uint8_t[]> stream(new std::uint8_t[room]);
    const std::size_t streamSize =
        libdeflate_zlib_compress(compressor.get(), rows.data(), rowsSize, stream.get(), room);
    if (streamSize == 0) {
        return false; // cannot happen with the bound's room
    }
    static const std::uint8_t signature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    std::uint8_t header[13];
    putWord(header, std::uint32_t(width));
    putWord(header + 4, std::uint32_t(height));
    header[8] = 8;  // bits a sample
    header[9] = 2;  // colour type: RGB
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering, a filter byte a row
    header[12] = 0; // not interlaced
    bool ok = sink(signature, sizeof signature) && putChunk(sink, "IHDR", header, sizeof header);
    for (std::size_t at = 0; ok && at < streamSize; at += MOST_IDAT) {
        ok = putChunk(sink, "IDAT", stream.get() + at, std::min(MOST_IDAT, streamSize - at));
    }
    return ok && putChunk(sink, "IEND", nullptr, 0);
}

// --- icons: libpng, every filter tried, level 9 ---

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

bool encodeIcon(const Sink& sink, int width, int height, const std::uint8_t* pixels) {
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
    png_set_IHDR(p, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(p, 9);
    png_write_info(p, info);
    const std::size_t stride = std::size_t(width) * 4;
    for (int y = 0; y < height; ++y) {
        png_write_row(p, pixels + stride * std::size_t(y));
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return !state.failed;
}

} // namespace

bool encode(const Sink& sink, int width, int height, const std::uint8_t* pixels, int pixelBytes,
            Style style) {
    if (style == Style::Icon) {
        return pixelBytes == 4 && encodeIcon(sink, width, height, pixels);
    }
    return encodeFrame(sink, width, height, pixels, pixelBytes);
}

} // namespace png
