// png_choices.cpp - the PNG sequence's compression measured on the capture's
// own frames: libpng with zlib's levels, strategies and filters, and the
// compressor alone, zlib against libdeflate
//
//   png_choices [SIZE [EVERY]]     (default 640 8)
//
// Draws every EVERYth frame of the whole animation at SIZE x SIZE with the
// capture's GL context, as the capture reads it back (RGBA, the fourth byte
// dropped), and codes each frame with every candidate in turn, on this one
// thread. Prints, for each candidate, the median time a frame and the bytes
// of all the frames. The first row is what the capture did before libdeflate,
// the second what it does: the whole file, as png::encode writes it. The
// compressors alone are timed on rows made beforehand (a PNG writer built on
// them would filter into its own buffer); their bytes are the zlib stream a
// PNG's IDAT holds, without the file's 57 bytes of chunks.
#include "bench/sampled_frames.h"
#include "capture/png_io.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Candidate {
    std::string name;
    // Codes one frame, given as read back (RGBA) and as a PNG's unfiltered
    // rows; returns the bytes it made.
    std::function<std::size_t(const std::vector<std::uint8_t>& rgba,
                              const std::vector<std::uint8_t>& rows, int side)>
        code;
};

struct Measured {
    std::vector<double> milliseconds; // a frame's
    unsigned long long bytes = 0;     // all the frames'
};

void appendBytes(png_structp p, png_bytep, png_size_t size) {
    *static_cast<std::size_t*>(png_get_io_ptr(p)) += size;
}
void flushNothing(png_structp) {}

// A whole PNG through libpng, counted rather than kept.
std::size_t libpngFrame(const std::vector<std::uint8_t>& rgba, int side, int level, int strategy,
                        int filters) {
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    std::size_t size = 0;
    if (setjmp(png_jmpbuf(p))) { // NOLINT(cert-err52-cpp): libpng reports by longjmp
        png_destroy_write_struct(&p, &info);
        return 0;
    }
    png_set_write_fn(p, &size, appendBytes, flushNothing);
    png_set_IHDR(p, info, png_uint_32(side), png_uint_32(side), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(p, level);
    png_set_compression_strategy(p, strategy);
    png_set_filter(p, PNG_FILTER_TYPE_BASE, filters);
    png_write_info(p, info);
    png_set_filler(p, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < side; ++y) {
        png_write_row(p, &rgba[std::size_t(y) * std::size_t(side) * 4]);
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return size;
}

// The rows as a PNG holds them unfiltered: a 0 before each row of RGB.
std::vector<std::uint8_t> unfilteredRows(const std::vector<std::uint8_t>& rgba, int side) {
    std::vector<std::uint8_t> rows;
    rows.reserve(std::size_t(side) * (std::size_t(side) * 3 + 1));
    for (int y = 0; y < side; ++y) {
        rows.push_back(0);
        for (int x = 0; x < side; ++x) {
            const std::uint8_t* px =
                &rgba[(std::size_t(y) * std::size_t(side) + std::size_t(x)) * 4];
            rows.insert(rows.end(), px, px + 3);
        }
    }
    return rows;
}

// The same rows with every row's bytes filtered by PNG's filter `type` (1,
// sub: less the byte a pixel to the left; 2, up: less the byte above).
std::vector<std::uint8_t> filteredRows(const std::vector<std::uint8_t>& rows, int side,
                                       std::uint8_t type) {
    const std::size_t stride = std::size_t(side) * 3 + 1;
    std::vector<std::uint8_t> out(rows.size());
    for (std::size_t y = 0; y < std::size_t(side); ++y) {
        const std::uint8_t* row = &rows[y * stride + 1];
        std::uint8_t* to = &out[y * stride];
        to[0] = type;
        for (std::size_t i = 0; i + 1 < stride; ++i) {
            const std::uint8_t before = type == 1 ? (i >= 3 ? row[i - 3] : 0)
                                        : y > 0   ? row[i - stride]
                                                  : 0;
            to[i + 1] = std::uint8_t(row[i] - before);
        }
    }
    return out;
}

std::size_t zlibAlone(const std::vector<std::uint8_t>& rows, int level) {
    uLongf size = compressBound(uLong(rows.size()));
    std::vector<Bytef> out(size);
    compress2(out.data(), &size, rows.data(), uLong(rows.size()), level);
    return size;
}

std::size_t libdeflateAlone(const std::vector<std::uint8_t>& rows, libdeflate_compressor* c) {
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c, rows.size()));
    return libdeflate_zlib_compress(c, rows.data(), rows.size(), out.data(), out.size());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    bench::Sample sample;
    if (!bench::readSample(argc, argv, "png_choices", 8, sample)) {
        return 2;
    }
    const int side = sample.side;
    // libdeflate's compressors, made once as a writer would keep them.
    libdeflate_compressor* deflaters[10] = {};
    for (int level : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        deflaters[level] = libdeflate_alloc_compressor(level);
    }
    const auto withLibpng = [](int level, int strategy, int filters) {
        return [=](const std::vector<std::uint8_t>& rgba, const std::vector<std::uint8_t>&, int s) {
            return libpngFrame(rgba, s, level, strategy, filters);
        };
    };
    std::vector<Candidate> candidates = {
        {"libpng, zlib 6, default strategy, no filter (before)",
         withLibpng(6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE)},
        {"the capture's coder: up, libdeflate 5, the file",
         [](const std::vector<std::uint8_t>& rgba, const auto&, int s) {
             std::size_t size = 0;
             png::encode(
                 [&size](const void*, std::size_t n) {
                     size += n;
                     return true;
                 },
                 s, s, rgba.data(), 4);
             return size;
         }},
        {"libpng, zlib 1, default strategy, no filter",
         withLibpng(1, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE)},
        {"libpng, zlib 1, RLE, no filter", withLibpng(1, Z_RLE, PNG_FILTER_NONE)},
        {"libpng, zlib 6, RLE, no filter", withLibpng(6, Z_RLE, PNG_FILTER_NONE)},
        {"libpng, zlib 1, default strategy, up", withLibpng(1, Z_DEFAULT_STRATEGY, PNG_FILTER_UP)},
        {"libpng, zlib 1, default strategy, sub",
         withLibpng(1, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB)},
        {"libpng, zlib 1, RLE, up", withLibpng(1, Z_RLE, PNG_FILTER_UP)},
        {"libpng, zlib 6, default strategy, up", withLibpng(6, Z_DEFAULT_STRATEGY, PNG_FILTER_UP)},
        {"libpng, zlib 6, default strategy, every filter",
         withLibpng(6, Z_DEFAULT_STRATEGY, PNG_ALL_FILTERS)},
        {"libpng, zlib 9, default strategy, no filter",
         withLibpng(9, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE)},
        {"zlib 6 alone, no filter",
         [](const auto&, const auto& rows, int) { return zlibAlone(rows, 6); }},
        {"zlib 1 alone, no filter",
         [](const auto&, const auto& rows, int) { return zlibAlone(rows, 1); }},
        {"libdeflate 1 alone, no filter",
         [&](const auto&, const auto& rows, int) { return libdeflateAlone(rows, deflaters[1]); }},
        {"libdeflate 6 alone, no filter",
         [&](const auto&, const auto& rows, int) { return libdeflateAlone(rows, deflaters[6]); }},
        {"libdeflate 7 alone, no filter",
         [&](const auto&, const auto& rows, int) { return libdeflateAlone(rows, deflaters[7]); }},
        {"libdeflate 8 alone, no filter",
         [&](const auto&, const auto& rows, int) { return libdeflateAlone(rows, deflaters[8]); }},
        {"libdeflate 9 alone, no filter",
         [&](const auto&, const auto& rows, int) { return libdeflateAlone(rows, deflaters[9]); }},
    };
    std::vector<std::uint8_t> subRows, upRows; // this frame's, made before the timing
    for (int level = 1; level <= 9; ++level) {
        for (std::uint8_t type : {1, 2}) {
            candidates.push_back(
                {"libdeflate " + std::to_string(level) + " alone, " + (type == 1 ? "sub" : "up"),
                 [&, level, type](const auto&, const auto&, int) {
                     return libdeflateAlone(type == 1 ? subRows : upRows, deflaters[level]);
                 }});
        }
    }
    std::vector<Measured> measured(candidates.size());
    const long frames = bench::drawSample("png_choices", sample, [&](const auto& frame) {
        const std::vector<std::uint8_t> rows = unfilteredRows(frame, side);
        subRows = filteredRows(rows, side, 1);
        upRows = filteredRows(rows, side, 2);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Clock::time_point start = Clock::now();
            measured[i].bytes += candidates[i].code(frame, rows, side);
            measured[i].milliseconds.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    });
    for (libdeflate_compressor* c : deflaters) {
        libdeflate_free_compressor(c); // null ones too
    }
    if (frames < 0) {
        return 1;
    }
    bench::printSample(sample, frames);
    std::printf("%-52s %10s %14s %8s\n", "candidate", "ms/frame", "bytes", "size");
    const double base = double(measured.front().bytes);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::printf("%-52s %10.2f %14llu %7.2fx\n", candidates[i].name.c_str(),
                    median(measured[i].milliseconds), measured[i].bytes,
                    double(measured[i].bytes) / base);
    }
    return 0;
}
