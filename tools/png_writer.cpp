// png_writer.cpp - PNG with stored (uncompressed) deflate blocks: no zlib needed
#include "png_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Table-driven CRC-32, low bit first. The inversions on entry and exit cancel between calls, so
// passing an earlier result as crc continues that checksum over more bytes.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

void putBig32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// The length field counts only data, but the CRC also covers the four type bytes, so start is
// taken after the length is written. Empty data still gives a full chunk of 12 bytes.
void putChunk(Bytes& out, const char type[4], const Bytes& data) {
    putBig32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBig32(out, crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored blocks, each at most 65535 bytes.
Bytes storedZlib(const Bytes& raw) {
    // Read as one big-endian number, the two zlib header bytes must be a multiple of 31: 0x7801 is
    // 30721, or 31 * 991.
    Bytes z = {0x78, 0x01};
    std::size_t pos = 0;
    do {
        // 70000 raw bytes make a block of 65535 with flag 0, then one of 4465 with flag 1.
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        // The length goes low byte first, then its complement: 4465 (0x1171) is stored as 71 11 8E
        // EE.
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
    } while (pos < raw.size());
    std::uint32_t a = 1, b = 0; // Adler-32
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    putBig32(z, (b << 16) | a);
    return z;
}

} // namespace

bool writePng(const std::string& path, int width, int height,
              const std::vector<std::uint8_t>& rgb) {
    // The row copies below rely on this exact size to stay inside rgb. Widening to size_t before
    // multiplying avoids int overflow.
    if (width <= 0 || height <= 0 || rgb.size() != std::size_t(width) * height * 3) {
        return false;
    }
    Bytes raw;
    raw.reserve(std::size_t(height) * (1 + std::size_t(width) * 3));
    for (int row = 0; row < height; ++row) {
        raw.push_back(0); // filter: none
        const auto begin = rgb.begin() + std::size_t(row) * width * 3;
        raw.insert(raw.end(), begin, begin + std::size_t(width) * 3);
    }

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    putBig32(header, static_cast<std::uint32_t>(width));
    putBig32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter, no interlace
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", storedZlib(raw));
    putChunk(png, "IEND", {});

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose comes first so the file is closed even after a short write; it can also report a
    // failure to flush buffered bytes.
    return std::fclose(file) == 0 && written;
}
