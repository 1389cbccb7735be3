// png_io_test.cpp - frames coded as PNG at the edges of their sizes, read back by libpng
#include "capture/png_io.h"
#include "testkit/named_case.h"
#include "testkit/picture.h"
#include "testkit/scratch_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

enum class Content {
    Flat,  // blocks of a few colours, as the scene draws them
    Noise, // every byte random: barely compressible
};

struct FrameCase : testkit::NamedCase {
    int width, height, pixelBytes;
    Content content;
};

// The frame as the capture hands it, and its RGB as a decoder should give
// it back. A fourth byte, where there is one, is random: it must be dropped.
struct Frame {
    std::vector<std::uint8_t> pixels, rgb;
};

Frame makeFrame(const FrameCase& c) {
    std::mt19937 random(12345);
    Frame f;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            for (int k = 0; k < 3; ++k) {
                const auto v = c.content == Content::Noise
                                   ? std::uint8_t(random())
                                   : std::uint8_t(((x / 5 + y / 3) % 4) * (40 + 70 * k));
                f.pixels.push_back(v);
                f.rgb.push_back(v);
            }
            if (c.pixelBytes == 4) {
                f.pixels.push_back(std::uint8_t(random()));
            }
        }
    }
    return f;
}

std::string encoded(const FrameCase& c, const Frame& f) {
    std::string bytes;
    const bool ok = png::encode(
        [&bytes](const void* data, std::size_t size) {
            bytes.append(static_cast<const char*>(data), size);
            return true;
        },
        c.width, c.height, f.pixels.data(), c.pixelBytes);
    EXPECT_TRUE(ok);
    return bytes;
}

// The chunks' types in file order, read by their lengths after the signature;
// "bad CRC" in place of a chunk whose CRC zlib does not find, and "cut short"
// for one whose length runs past the end.
std::vector<std::string> chunkTypes(const std::string& png) {
    std::vector<std::string> types;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto word = [&](std::size_t i) {
            const auto byte = [&](std::size_t k) { return std::uint32_t(std::uint8_t(png[k])); };
            return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3);
        };
        const std::uint32_t length = word(at);
        if (png.size() - at - 12 < length) {
            types.push_back("cut short");
            break;
        }
        const auto* typeAndData = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        const bool crcFound = crc32(0, typeAndData, uInt(length + 4)) == word(at + 8 + length);
        types.push_back(crcFound ? png.substr(at + 4, 4) : "bad CRC");
        at += 12 + length;
    }
    return types;
}

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, ReadBackExactlyByLibpng) {
    const FrameCase& c = GetParam();
    const Frame f = makeFrame(c);
    testkit::ScratchDir dir;
    testkit::writeFile(dir / "f.png", encoded(c, f));
    testkit::Picture p;
    std::string error;
    ASSERT_TRUE(testkit::readPng(dir / "f.png", p, error)) << error;
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_TRUE(p.rgb == f.rgb);
}

TEST_P(Frames, AreTheSameBytesEachTime) {
    const Frame f = makeFrame(GetParam());
    EXPECT_EQ(encoded(GetParam(), f), encoded(GetParam(), f));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Frames,
                         testing::Values(FrameCase{{"one_pixel_rgb"}, 1, 1, 3, Content::Flat},
                                         FrameCase{{"one_pixel_rgba"}, 1, 1, 4, Content::Noise},
                                         FrameCase{{"one_column"}, 1, 640, 4, Content::Flat},
                                         FrameCase{{"one_row"}, 640, 1, 4, Content::Noise},
                                         FrameCase{{"odd_sizes"}, 7, 5, 4, Content::Flat},
                                         FrameCase{{"wide_and_flat"}, 4099, 9, 4, Content::Flat},
                                         FrameCase{
                                             {"a_frame_of_noise"}, 640, 640, 4, Content::Noise}),
                         testkit::caseName);

// Deflate's stream of 1.2 MB of noise does not fit one chunk of the coder's
// size: it is split, and read back whole (above).
TEST(FrameChunks, ANoisyFrameSpansSeveralDataChunksEachWithItsCrc) {
    const FrameCase c{{"noise"}, 640, 640, 4, Content::Noise};
    const std::vector<std::string> types = chunkTypes(encoded(c, makeFrame(c)));
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    EXPECT_EQ(std::count(types.begin(), types.end(), "IDAT"), long(types.size()) - 2);
}

TEST(FrameChunks, AFlatFrameIsSignatureHeaderOneDataChunkAndEndEachWithItsCrc) {
    const FrameCase c{{"flat"}, 640, 640, 4, Content::Flat};
    const std::string png = encoded(c, makeFrame(c));
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(chunkTypes(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

// A sink that fails at its call k: the coding stops there and says so, for
// every k up to the last call.
TEST(FrameChunks, ASinkFailingAtAnyCallFailsTheCoding) {
    const FrameCase c{{"noise"}, 640, 640, 4, Content::Noise};
    const Frame f = makeFrame(c);
    int calls = 0;
    ASSERT_TRUE(png::encode(
        [&calls](const void*, std::size_t) {
            ++calls;
            return true;
        },
        c.width, c.height, f.pixels.data(), c.pixelBytes));
    ASSERT_GT(calls, 3);
    for (int k = 0; k < calls; ++k) {
        int made = 0;
        const bool ok = png::encode([&made, k](const void*, std::size_t) { return made++ < k; },
                                    c.width, c.height, f.pixels.data(), c.pixelBytes);
        EXPECT_FALSE(ok) << "failing at call " << k;
        EXPECT_EQ(made, k + 1) << "called again after failing at call " << k;
    }
}

} // namespace
