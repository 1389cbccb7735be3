// capture_test.cpp - varnelle-capture's files, formats and errors, through the
// real binary
#include "capture/frame_writer.h"
#include "capture/options.h"
#include "capture/plan.h"
#include "testkit/capture_tool.h"
#include "testkit/gif.h"
#include "testkit/named_case.h"
#include "testkit/picture.h"
#include "testkit/poll_until.h"
#include "testkit/processors.h"
#include "testkit/read_picture.h"
#include "testkit/test_env.h"
#include "testkit/y4m.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testkit::ScratchDir;

// ---- GIF ------------------------------------------------------------------

using testkit::DecodedGif;

// The GIF of `path` composited (testkit::readGif): a failure to read it, or a
// pixel with no colour, is the test's.
DecodedGif decodeGif(const std::string& path) {
    DecodedGif gif;
    std::string error;
    if (!testkit::readGif(path, gif, error)) {
        ADD_FAILURE() << path << ": " << error;
        return gif;
    }
    for (std::size_t i = 0; i < gif.uncoloured.size(); ++i) {
        EXPECT_EQ(gif.uncoloured[i], 0) << "frame " << i << ": pixels with no colour";
    }
    return gif;
}

// A PNG sequence and a GIF of the same frames, every GIF frame composited as
// a browser shows it: cubes in flight and spinning, and the end of the
// scene, where several frames are the same black picture; and the whole
// animation at sizes whose sides are no multiple of the four pixels that the
// changed rectangle is searched by, down to one row and one column (a large
// one over a short range, to stay quick).
struct GifCase : testkit::NamedCase {
    long from, to, every;
    int width = 200, height = 160;
};

class GifMatchesStills : public ::testing::TestWithParam<GifCase> {};

TEST_P(GifMatchesStills, EveryFrameEqualsThePngOfItsStep) {
    const GifCase& c = GetParam();
    ScratchDir dir;
    const std::vector<std::string> range = {
        "--from",  std::to_string(c.from),
        "--to",    std::to_string(c.to),
        "--every", std::to_string(c.every),
        "--size",  std::to_string(c.width) + "x" + std::to_string(c.height)};
    std::vector<std::string> gifArgs = {"-o", dir / "a.gif", "--fps", "30"};
    gifArgs.insert(gifArgs.end(), range.begin(), range.end());
    std::vector<std::string> pngArgs = {"-o", dir / "%04d.png"};
    pngArgs.insert(pngArgs.end(), range.begin(), range.end());
    const tool::Result g = tool::capture(gifArgs);
    ASSERT_TRUE(g.exited(0)) << g.errors;
    const tool::Result p = tool::capture(pngArgs);
    ASSERT_TRUE(p.exited(0)) << p.errors;

    const DecodedGif gif = decodeGif(dir / "a.gif");
    const long count = (c.to - c.from) / c.every + 1;
    ASSERT_EQ(long(gif.frames.size()), count);
    EXPECT_EQ(gif.width, c.width);
    EXPECT_EQ(gif.height, c.height);
    EXPECT_TRUE(gif.loopsForever);
    long wrong = 0;
    std::string first;
    for (long k = 0; k < count; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "%04ld.png", c.from + k * c.every);
        const testkit::Picture still = readPicture(dir / name);
        ASSERT_EQ(still.width, c.width) << name;
        ASSERT_EQ(still.height, c.height) << name;
        const long differing = testkit::differingPixels(gif.frames[k], still);
        if (differing != 0 && wrong++ == 0) {
            first = "frame " + std::to_string(k) + " against " + name + ": " +
                    std::to_string(differing) + " pixels differ";
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << count << " frames; the first, " << first;
    // At 30 frames a second, frame k is shown from round(100 k / 30) cs on.
    const int delays[] = {3, 4, 3, 3, 4, 3};
    for (long k = 0; k < count; ++k) {
        EXPECT_EQ(gif.delays[k], delays[k % 6]) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, GifMatchesStills,
    ::testing::Values(GifCase{"spinning", 500, 560, 3}, GifCase{"scene_ends", 1030, 1046, 1},
                      GifCase{"start", 0, 12, 1}, GifCase{"odd_square", 0, 1040, 1, 35, 35},
                      GifCase{"odd_sides", 0, 1040, 1, 33, 17},
                      GifCase{"one_row", 0, 1040, 1, 7, 1}, GifCase{"one_column", 0, 1040, 1, 1, 7},
                      GifCase{"large_odd_width", 500, 530, 1, 641, 640}),
    testkit::caseName);

// The writer itself, on frames made here: every colour of a run of one colour
// is kept, white too (whose word matches "no colour yet" but for its fourth
// byte), the fourth byte is ignored, and a later frame codes only the
// rectangle whose colours changed.
TEST(Gif, WriterKeepsEveryColourAndIgnoresTheFourthByte) {
    ScratchDir dir;
    capture::Options options;
    options.output = dir / "a.gif";
    options.format = capture::Format::Gif;
    options.width = 40;
    options.height = 3;
    std::string error;
    capture::FrameBuffers buffers(std::size_t(40) * 3 * capture::FRAME_PIXEL_BYTES);
    const std::unique_ptr<capture::FrameWriter> writer =
        capture::openGif(options, capture::Workers{}, {}, buffers, error);
    ASSERT_TRUE(writer) << error;
    // Row 0: 20 white, 20 red; row 1: 40 white; row 2: 17 blue, 23 white.
    std::vector<std::uint8_t> rgb(std::size_t(40) * 3 * 3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 40; ++x) {
            const bool white = (y == 0 && x < 20) || y == 1 || (y == 2 && x >= 17);
            const std::uint8_t c[3] = {std::uint8_t(white || y == 0 ? 255 : 0),
                                       std::uint8_t(white ? 255 : 0),
                                       std::uint8_t(white || y == 2 ? 255 : 0)};
            std::copy(c, c + 3, &rgb[3 * std::size_t(y * 40 + x)]);
        }
    }
    const auto withFourth = [&rgb](int seed) {
        std::vector<std::uint8_t> pixels;
        for (std::size_t i = 0; i < rgb.size(); i += 3) {
            pixels.insert(pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2],
                                         std::uint8_t(std::size_t(seed) * 37 + i * 11)});
        }
        return pixels;
    };
    ASSERT_TRUE(writer->frame(0, withFourth(1).data(), error)) << error;
    ASSERT_TRUE(writer->frame(1, withFourth(2).data(), error)) << error;
    std::vector<std::uint8_t> last = rgb;
    last[3 * (2 * 40 + 5) + 1] = 128; // one pixel of row 2 turns from blue to cyan-ish
    rgb = last;
    ASSERT_TRUE(writer->frame(2, withFourth(3).data(), error)) << error;
    ASSERT_TRUE(writer->finish(error)) << error;

    const DecodedGif gif = decodeGif(dir / "a.gif");
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_TRUE(gif.frames[0] == gif.frames[1]);
    EXPECT_EQ(testkit::differingPixels(gif.frames[2], testkit::Picture{40, 3, last}), 0);
    rgb[3 * (2 * 40 + 5) + 1] = 0;
    EXPECT_EQ(testkit::differingPixels(gif.frames[0], testkit::Picture{40, 3, rgb}), 0);

    // Frame 1 has nothing new: one pixel; frame 2 the one that changed.
    int status = 0;
    GifFileType* decoded = DGifOpenFileName((dir / "a.gif").c_str(), &status);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(DGifSlurp(decoded), GIF_OK);
    const GifImageDesc& same = decoded->SavedImages[1].ImageDesc;
    const GifImageDesc& changed = decoded->SavedImages[2].ImageDesc;
    EXPECT_EQ(same.Width * same.Height, 1);
    EXPECT_EQ(std::vector<int>({changed.Left, changed.Top, changed.Width, changed.Height}),
              std::vector<int>({5, 2, 1, 1}));
    DGifCloseFile(decoded, &status);
}

TEST(Gif, DelaysFollowTheAskedRate) {
    ScratchDir dir;
    const tool::Result r =
        tool::capture({"-o", dir / "a.gif", "--size", "16", "--to", "3", "--fps", "25"});
    ASSERT_TRUE(r.exited(0)) << r.errors;
    EXPECT_EQ(decodeGif(dir / "a.gif").delays, (std::vector<int>{4, 4, 4, 4}));
}

// The decoder itself, on a GIF made here with giflib's writer: each disposal,
// a transparent index and a rectangle past the screen's edge, against
// pictures worked out by hand. A screen of 4 x 2; each frame's colours are
// red, green, blue and white in that order, and the pictures name each pixel
// by its colour's letter, '.' for transparent, row after row.
struct MadeFrame {
    int left, top, width, height, disposal, transparent;
    const char* indices; // one digit a pixel
    const char* shown;   // the composited screen after it
};

TEST(Gif, DecoderCompositesAsABrowserDoes) {
    const std::vector<MadeFrame> frames = {
        {0, 0, 4, 2, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, "00000000", "RRRRRRRR"},
        // Over it, its second pixel transparent; what was before it comes back.
        {1, 0, 2, 2, DISPOSE_PREVIOUS, 1, "2121", "RBRRRBRR"},
        // Cleared to transparent afterwards.
        {0, 1, 2, 1, DISPOSE_BACKGROUND, NO_TRANSPARENT_COLOR, "33", "RRRRWWRR"},
        // Cut at the right edge, over the cleared rectangle's neighbour.
        {3, 0, 2, 1, DISPOSAL_UNSPECIFIED, NO_TRANSPARENT_COLOR, "22", "RRRB..RR"},
        {0, 0, 1, 1, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, "1", "GRRB..RR"},
    };
    ScratchDir dir;
    int error = 0;
    GifFileType* gif = EGifOpenFileName((dir / "made.gif").c_str(), false, &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    EGifSetGifVersion(gif, true);
    const GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    bool ok = EGifPutScreenDesc(gif, 4, 2, 8, 0, map) == GIF_OK;
    for (const MadeFrame& f : frames) {
        const GraphicsControlBlock control{f.disposal, false, 10, f.transparent};
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        std::vector<GifPixelType> line;
        for (const char* i = f.indices; *i; ++i) {
            line.push_back(GifPixelType(*i - '0'));
        }
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK &&
             EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr) == GIF_OK &&
             EGifPutLine(gif, line.data(), int(line.size())) == GIF_OK;
    }
    GifFreeMapObject(map);
    ASSERT_TRUE(ok) << GifErrorString(gif->Error);
    ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK) << GifErrorString(error);

    const DecodedGif decoded = decodeGif(dir / "made.gif");
    ASSERT_EQ(decoded.frames.size(), frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        std::string shown;
        for (std::size_t p = 0; p < decoded.frames[k].size(); p += 4) {
            const std::uint8_t* c = &decoded.frames[k][p];
            const char* letter = ".";
            for (int i = 0; i < 4; ++i) {
                if (c[3] == 255 && c[0] == colours[i].Red && c[1] == colours[i].Green &&
                    c[2] == colours[i].Blue) {
                    letter = &"RGBW"[i];
                }
            }
            shown += c[3] == 0 || *letter != '.' ? *letter : '?';
        }
        EXPECT_EQ(shown, frames[k].shown) << "frame " << k;
    }
    EXPECT_EQ(decoded.delays, std::vector<int>(frames.size(), 10));
}

// The time a player sees, as the help gives it: delays in whole centiseconds
// that add up to the frames' time at the asked rate, to the nearest
// centisecond, at most 655.35 s each, and none under 2 cs (which browsers
// slow down) unless the rate is above 50 frames a second. At the README's
// rates, one that does not divide 100, and the slowest.
struct TimingCase : testkit::NamedCase {
    const char* fps;
    long to, every;
    long frames, total; // total in centiseconds
};

class GifTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(GifTiming, DelaysAddUpToTheTimeAtTheAskedRate) {
    const TimingCase& c = GetParam();
    ScratchDir dir;
    const tool::Result r =
        tool::capture({"-o", dir / "a.gif", "--size", "8", "--to", std::to_string(c.to), "--every",
                       std::to_string(c.every), "--fps", c.fps});
    ASSERT_TRUE(r.exited(0)) << r.errors;
    const DecodedGif gif = decodeGif(dir / "a.gif");
    ASSERT_EQ(long(gif.delays.size()), c.frames);
    const double each = 100.0 / std::strtod(c.fps, nullptr);
    long total = 0;
    for (std::size_t k = 0; k < gif.delays.size(); ++k) {
        const int d = gif.delays[k];
        total += d;
        EXPECT_TRUE(d == int(std::floor(each)) || d == int(std::ceil(each)))
            << "frame " << k << ": " << d << " cs";
        EXPECT_LE(d, 65535) << "frame " << k;
        EXPECT_GE(d, each >= 2 ? 2 : 1) << "frame " << k;
    }
    EXPECT_EQ(total, c.total);
}

INSTANTIATE_TEST_SUITE_P(Rates, GifTiming,
                         ::testing::Values(TimingCase{"readme_every_second_step", "25", 1040, 2,
                                                      521, 2084},
                                           TimingCase{"default_rate", "50", 1040, 1, 1041, 2082},
                                           TimingCase{"fastest", "100", 1040, 1, 1041, 1041},
                                           TimingCase{"thirty", "30", 1040, 1, 1041, 3470},
                                           TimingCase{"three", "3", 20, 1, 21, 700},
                                           TimingCase{"ntsc", "29.97", 1040, 1, 1041, 3473},
                                           TimingCase{"slowest", "0.002", 1, 1, 2, 100000}),
                         testkit::caseName);

// ---- Y4M --------------------------------------------------------------------

using testkit::readY4m;
using testkit::Y4m;

// BT.601 studio range, in floating point, as a reference for the 8-bit form.
double studioLuma(const std::uint8_t* p) {
    return 16.0 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255.0;
}
double studioBlue(const std::uint8_t* p) {
    return 128.0 + (-37.797 * p[0] - 74.203 * p[1] + 112.0 * p[2]) / 255.0;
}
double studioRed(const std::uint8_t* p) {
    return 128.0 + (112.0 * p[0] - 93.786 * p[1] - 18.214 * p[2]) / 255.0;
}

TEST(Y4m, HeaderFramesAndColoursOf444) {
    ScratchDir dir;
    ASSERT_TRUE(tool::capture({"-o", dir / "s.y4m", "--size", "48x32", "--from", "500", "--to",
                               "510", "--every", "5", "--fps", "29.97"})
                    .exited(0));
    ASSERT_TRUE(
        tool::capture({"-o", dir / "505.png", "--size", "48x32", "--step", "505"}).exited(0));
    const Y4m y = readY4m(tool::readFile(dir / "s.y4m"), std::size_t(48) * 32 * 3);
    ASSERT_TRUE(y.wellFormed);
    EXPECT_EQ(y.header, "YUV4MPEG2 W48 H32 F2997:100 Ip A1:1 C444");
    ASSERT_EQ(y.frames.size(), 3u);

    // The middle frame is step 505: each plane sample against the still's pixel.
    const testkit::Picture still = readPicture(dir / "505.png");
    ASSERT_EQ(still.width, 48);
    ASSERT_EQ(still.height, 32);
    const auto* planes = reinterpret_cast<const std::uint8_t*>(y.frames[1].data());
    const std::size_t n = std::size_t(48) * 32;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &still.rgb[3 * i];
        ASSERT_NEAR(planes[i], studioLuma(p), 1.0) << "pixel " << i;
        ASSERT_NEAR(planes[n + i], studioBlue(p), 1.0) << "pixel " << i;
        ASSERT_NEAR(planes[2 * n + i], studioRed(p), 1.0) << "pixel " << i;
    }
}

TEST(Y4m, Subsampled420ToStandardOutput) {
    ScratchDir dir;
    tool::RunOptions run;
    run.stdoutTo = dir / "out.y4m";
    const tool::Result r =
        tool::capture({"-o", "-", "--size", "33x17", "--to", "4", "--y4m-420"}, run);
    ASSERT_TRUE(r.exited(0)) << r.errors;
    // Chroma planes of ceil(33 / 2) x ceil(17 / 2).
    const Y4m y = readY4m(tool::readFile(dir / "out.y4m"), 33 * 17 + 2 * 17 * 9);
    ASSERT_TRUE(y.wellFormed);
    EXPECT_EQ(y.header, "YUV4MPEG2 W33 H17 F50:1 Ip A1:1 C420jpeg");
    ASSERT_EQ(y.frames.size(), 5u);
    EXPECT_EQ(r.errors, "");

    // The last frame against the still of step 4: each chroma sample is the
    // mean of its 2x2 block, which the odd right column and bottom row cut
    // to two pixels, and the corner to one.
    ASSERT_TRUE(tool::capture({"-o", dir / "4.png", "--size", "33x17", "--step", "4"}).exited(0));
    const testkit::Picture still = readPicture(dir / "4.png");
    ASSERT_EQ(still.width, 33);
    ASSERT_EQ(still.height, 17);
    const auto* planes = reinterpret_cast<const std::uint8_t*>(y.frames[4].data());
    const auto pixel = [&still](int x, int y) { return &still.rgb[3 * (std::size_t(y) * 33 + x)]; };
    for (int py = 0; py < 17; ++py) {
        for (int px = 0; px < 33; ++px) {
            ASSERT_NEAR(planes[py * 33 + px], studioLuma(pixel(px, py)), 1.0) << px << "," << py;
        }
    }
    const std::uint8_t* blue = planes + std::size_t(33) * 17;
    const std::uint8_t* red = blue + std::size_t(17) * 9;
    for (int cy = 0; cy < 9; ++cy) {
        for (int cx = 0; cx < 17; ++cx) {
            double sumBlue = 0, sumRed = 0;
            int n = 0;
            for (int py = 2 * cy; py < std::min(2 * cy + 2, 17); ++py) {
                for (int px = 2 * cx; px < std::min(2 * cx + 2, 33); ++px) {
                    sumBlue += studioBlue(pixel(px, py));
                    sumRed += studioRed(pixel(px, py));
                    ++n;
                }
            }
            // Rounded once a pixel, then once more for the mean.
            ASSERT_NEAR(blue[cy * 17 + cx], sumBlue / n, 1.5) << cx << "," << cy;
            ASSERT_NEAR(red[cy * 17 + cx], sumRed / n, 1.5) << cx << "," << cy;
        }
    }
}

// Exactly: each 4:2:0 chroma sample is the mean, rounded half up, of the
// samples of the 4:4:4 stream's same frame that its block covers. At 33x17,
// step 716 has blocks whose sums fall between two levels, where a mean cut
// down is a level low, both whole and cut to two pixels by the odd edge.
TEST(Y4m, Subsampled420IsTheRoundedMeanOf444) {
    ScratchDir dir;
    const std::vector<std::string> frame = {"--size", "33x17", "--from", "716", "--to", "716"};
    std::vector<std::string> subsampled = {"-o", dir / "420.y4m", "--y4m-420"};
    std::vector<std::string> full = {"-o", dir / "444.y4m"};
    subsampled.insert(subsampled.end(), frame.begin(), frame.end());
    full.insert(full.end(), frame.begin(), frame.end());
    ASSERT_TRUE(tool::capture(subsampled).exited(0));
    ASSERT_TRUE(tool::capture(full).exited(0));
    const std::size_t luma = std::size_t(33) * 17, chroma = std::size_t(17) * 9;
    const Y4m y420 = readY4m(tool::readFile(dir / "420.y4m"), luma + 2 * chroma);
    const Y4m y444 = readY4m(tool::readFile(dir / "444.y4m"), 3 * luma);
    ASSERT_TRUE(y420.wellFormed && y444.wellFormed);
    ASSERT_EQ(y420.frames.size(), 1u);
    ASSERT_EQ(y444.frames.size(), 1u);
    EXPECT_EQ(y420.frames[0].substr(0, luma), y444.frames[0].substr(0, luma));
    const auto* sub = reinterpret_cast<const std::uint8_t*>(y420.frames[0].data()) + luma;
    const auto* all = reinterpret_cast<const std::uint8_t*>(y444.frames[0].data()) + luma;
    long betweenWhole = 0, betweenCut = 0;
    for (int plane = 0; plane < 2; ++plane) {
        for (int cy = 0; cy < 9; ++cy) {
            for (int cx = 0; cx < 17; ++cx) {
                int sum = 0, n = 0;
                for (int py = 2 * cy; py < std::min(2 * cy + 2, 17); ++py) {
                    for (int px = 2 * cx; px < std::min(2 * cx + 2, 33); ++px) {
                        sum += all[std::size_t(plane) * luma + std::size_t(py) * 33 + px];
                        ++n;
                    }
                }
                const int mean = int(std::floor(double(sum) / n + 0.5));
                ASSERT_EQ(int(sub[std::size_t(plane) * chroma + std::size_t(cy) * 17 + cx]), mean)
                    << "plane " << plane << " at " << cx << "," << cy << ": " << n
                    << " samples, sum " << sum;
                if (mean != sum / n) {
                    ++(n == 4 ? betweenWhole : betweenCut);
                }
            }
        }
    }
    EXPECT_GT(betweenWhole, 0);
    EXPECT_GT(betweenCut, 0);
}

// A real consumer of the stream, libvpx's tools: each stream, encoded
// losslessly and decoded back to raw planes, gives exactly its frames.
struct ConsumerCase : testkit::NamedCase {
    const char* chroma;  // the capture's option for it, or ""
    const char* profile; // VP9's: 0 for 4:2:0, 1 for 4:4:4
    std::size_t frameSize;
};

class Y4mConsumer : public ::testing::TestWithParam<ConsumerCase> {};

TEST_P(Y4mConsumer, VpxReadsEveryFrameExactly) {
    const ConsumerCase& c = GetParam();
    ScratchDir dir;
    std::vector<std::string> args = {"-o",     dir / "s.y4m", "--size", "64x48",
                                     "--from", "515",         "--to",   "524"};
    if (*c.chroma) {
        args.push_back(c.chroma);
    }
    ASSERT_TRUE(tool::capture(args).exited(0));
    // Fixed command lines of the test's own, with its own scratch paths.
    const std::string command = std::string("vpxenc --quiet --codec=vp9 --lossless=1 --profile=") +
                                c.profile + " -o '" + (dir / "s.webm") + "' '" + (dir / "s.y4m") +
                                "' 2>'" + (dir / "err") + "' && vpxdec --rawvideo -o '" +
                                (dir / "s.yuv") + "' '" + (dir / "s.webm") + "' 2>>'" +
                                (dir / "err") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) // NOLINT(cert-env33-c)
        << tool::readFile(dir / "err");
    const Y4m y = readY4m(tool::readFile(dir / "s.y4m"), c.frameSize);
    ASSERT_TRUE(y.wellFormed);
    ASSERT_EQ(y.frames.size(), 10u);
    std::string planes;
    for (const std::string& f : y.frames) {
        planes += f;
    }
    const std::string decoded = tool::readFile(dir / "s.yuv");
    ASSERT_EQ(decoded.size(), planes.size());
    EXPECT_TRUE(decoded == planes) << "the decoded frames differ from the stream's";
}

INSTANTIATE_TEST_SUITE_P(Chroma, Y4mConsumer,
                         ::testing::Values(ConsumerCase{"full", "", "1", std::size_t(64) * 48 * 3},
                                           ConsumerCase{"subsampled", "--y4m-420", "0",
                                                        std::size_t(64) * 48 +
                                                            std::size_t(2) * 32 * 24}),
                         testkit::caseName);

// Pieces made with --from and --to, joined by the command --help gives (run
// as it is, through the shell), are the stream of the whole range byte for
// byte: every frame, in both chromas.
TEST(Y4m, PiecesJoinedAsTheHelpSaysAreTheWholeStream) {
    const tool::Result help = tool::capture({"--help"});
    ASSERT_TRUE(help.exited(0));
    const std::size_t examples = help.output.find("\nExamples:\n");
    ASSERT_NE(examples, std::string::npos);
    const std::size_t join = help.output.find("tail -n +2", examples);
    ASSERT_NE(join, std::string::npos) << help.output;
    const std::size_t start = help.output.find_first_not_of(' ', help.output.rfind('\n', join) + 1);
    const std::string command = help.output.substr(start, help.output.find('\n', join) - start);
    for (const bool subsampled : {false, true}) {
        SCOPED_TRACE(command + (subsampled ? ", 4:2:0" : ", 4:4:4"));
        ScratchDir dir;
        const auto stream = [&](const char* name, const char* from, const char* to) {
            std::vector<std::string> args = {"-o",     dir / name, "--size", "33x17",
                                             "--from", from,       "--to",   to};
            if (subsampled) {
                args.push_back("--y4m-420");
            }
            const tool::Result r = tool::capture(args);
            EXPECT_TRUE(r.exited(0)) << r.errors;
        };
        stream("a.y4m", "500", "509");
        stream("b.y4m", "510", "521");
        stream("whole.y4m", "500", "521");
        const std::string shell = "cd '" + dir.path() + "' && " + command;
        ASSERT_EQ(std::system(shell.c_str()), 0); // NOLINT(cert-env33-c)
        const std::string joined = tool::readFile(dir / "all.y4m");
        EXPECT_TRUE(joined == tool::readFile(dir / "whole.y4m"));
        const std::size_t frameSize = subsampled ? 33 * 17 + 2 * 17 * 9 : 3 * 33 * 17;
        const Y4m y = readY4m(joined, frameSize);
        EXPECT_TRUE(y.wellFormed);
        EXPECT_EQ(y.frames.size(), 22u);
    }
}

// The conversion is shared among the encoder threads a band of rows each:
// the same stream with one, two, three or sixteen of them (the processors the
// shim gives, of which the drawing keeps a third from four on), at even and
// odd sizes, in both chromas, and with more threads than chroma rows.
TEST(Y4m, SameStreamFromAnyNumberOfEncoders) {
    for (const char* size : {"64x48", "33x17", "5x1"}) {
        for (const bool subsampled : {false, true}) {
            SCOPED_TRACE(std::string(size) + (subsampled ? " 4:2:0" : " 4:4:4"));
            std::string streams[4];
            const char* const processors[4] = {"1", "2", "3", "48"};
            for (int i = 0; i < 4; ++i) {
                ScratchDir dir;
                std::vector<std::string> args = {"-o",     dir / "s.y4m", "--size", size,
                                                 "--from", "500",         "--to",   "503"};
                if (subsampled) {
                    args.push_back("--y4m-420");
                }
                const tool::Result r = tool::capture(
                    args, tool::withShim({{"VARNELLE_SHIM_PROCESSORS", processors[i]}}));
                ASSERT_TRUE(r.exited(0)) << r.errors;
                streams[i] = tool::readFile(dir / "s.y4m");
            }
            EXPECT_GT(streams[0].size(), 4u * 6);
            for (int i = 1; i < 4; ++i) {
                EXPECT_TRUE(streams[i] == streams[0]) << processors[i] << " processors";
            }
        }
    }
}

// ---- Determinism -------------------------------------------------------------

TEST(Determinism, TwoCapturesAreByteIdentical) {
    ScratchDir dir;
    for (const char* name : {"a", "b"}) {
        const std::string base = dir / name;
        ASSERT_TRUE(
            tool::capture({"-o", base + ".gif", "--size", "160", "--every", "8"}).exited(0));
        ASSERT_TRUE(tool::capture({"-o", base + ".png", "--step", "520"}).exited(0));
        ASSERT_TRUE(tool::capture({"-o", base + ".y4m", "--size", "64", "--to", "50"}).exited(0));
    }
    for (const char* ext : {".gif", ".png", ".y4m"}) {
        const std::string a = tool::readFile(dir / (std::string("a") + ext));
        EXPECT_FALSE(a.empty()) << ext;
        EXPECT_TRUE(a == tool::readFile(dir / (std::string("b") + ext))) << ext;
    }
}

// With processors enough, two GL contexts draw frames at once: the same
// bytes as one context drawing them all, for an even and an odd number of
// frames, every writer that takes several. The contexts counted include the
// first, which only asks the GL what it draws.
struct ContextsCase : testkit::NamedCase {
    std::vector<std::string> args; // "@" for the output's folder
};

class Contexts : public ::testing::TestWithParam<ContextsCase> {};

using Settings = std::vector<std::pair<std::string, std::string>>;

// The case's capture, with the shim's `settings`, into a folder of its own:
// each file it wrote, named, and its bytes, one after another.
std::string outputsOf(const ContextsCase& c, const Settings& settings) {
    ScratchDir out;
    const std::vector<std::string> args = tool::inFolder(c.args, out);
    tool::RunOptions run = tool::withShim(settings);
    run.timeoutSeconds = 60; // Mesa waits for ever for a renderer's thread it could not start
    const tool::Result r = tool::capture(args, run);
    EXPECT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
    std::string outputs;
    for (const std::string& name : out.names()) {
        outputs += name + ":" + tool::readFile(out / name);
    }
    return outputs;
}

TEST_P(Contexts, TwoDrawTheSameBytesAsOne) {
    ScratchDir counts;
    const std::string one = outputsOf(GetParam(), {{"VARNELLE_SHIM_PROCESSORS", "1"},
                                                   {"VARNELLE_SHIM_CONTEXTS", counts / "one"}});
    // 12: enough for two, whatever the writer's share
    const std::string two = outputsOf(GetParam(), {{"VARNELLE_SHIM_PROCESSORS", "12"},
                                                   {"VARNELLE_SHIM_CONTEXTS", counts / "two"}});
    EXPECT_EQ(tool::readFile(counts / "one"), "2\n");
    EXPECT_EQ(tool::readFile(counts / "two"), "3\n");
    EXPECT_GT(one.size(), 1000u);
    EXPECT_TRUE(one == two);
}

// The contexts are equals: where one cannot be made, the others draw every
// frame. The first made asks the GL; the drawers' are the second and the
// third. Where it fails, the drawers' alone are made; where theirs all fail,
// the first draws.
TEST_P(Contexts, OneDrawsAllWhereTheOtherCannotBeMade) {
    const std::string one = outputsOf(GetParam(), {{"VARNELLE_SHIM_PROCESSORS", "1"}});
    EXPECT_GT(one.size(), 1000u);
    const std::pair<const char*, const char*> failures[] = {
        {"3", "2\n"}, {"2", "2\n"}, {"1", "2\n"}, {"2+", "1\n"}};
    for (const auto& [failing, made] : failures) {
        SCOPED_TRACE(std::string("context ") + failing + " fails");
        ScratchDir counts;
        const std::string alone =
            outputsOf(GetParam(), {{"VARNELLE_SHIM_PROCESSORS", "12"},
                                   {"VARNELLE_SHIM_FAIL_CONTEXT", failing},
                                   {"VARNELLE_SHIM_CONTEXTS", counts / "made"}});
        EXPECT_EQ(tool::readFile(counts / "made"), made);
        EXPECT_TRUE(one == alone);
    }
}

// Where no context can be made at all: status 1, one line, nothing written.
TEST(Contexts, NoneMadeIsARuntimeError) {
    ScratchDir dir;
    for (const char* processors : {"1", "12"}) {
        SCOPED_TRACE(processors);
        const tool::Result r =
            tool::capture({"-o", dir / "a.gif", "--size", "32", "--to", "4"},
                          tool::withShim({{"VARNELLE_SHIM_PROCESSORS", processors},
                                          {"VARNELLE_SHIM_FAIL_CONTEXT", "1+"}}));
        EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
        EXPECT_TRUE(dir.names().empty());
    }
}

const ContextsCase GIF_ODD = {"gif_odd",
                              {"-o", "@/a.gif", "--size", "96", "--from", "495", "--to", "535"}};
const ContextsCase Y4M_EVEN = {"y4m_even",
                               {"-o", "@/a.y4m", "--size", "64", "--to", "1000", "--every", "40"}};
const ContextsCase PNG_SEQUENCE_ODD = {
    "png_sequence_odd",
    {"-o", "@/%04d.png", "--size", "48", "--from", "1000", "--to", "1040", "--every", "4"}};
// Eight pieces of a video (of 33 frames, the last of 30), in both modes.
const ContextsCase WEBM_PIECES = {
    "webm_pieces", {"-o", "@/a.webm", "--size", "64x40", "--from", "400", "--to", "660"}};
const ContextsCase WEBM_LOSSLESS = {
    "webm_lossless", {"-o", "@/a.webm", "--size", "33x17", "--to", "300", "--lossless"}};

INSTANTIATE_TEST_SUITE_P(Writers, Contexts,
                         ::testing::Values(GIF_ODD, Y4M_EVEN, PNG_SEQUENCE_ODD, WEBM_PIECES),
                         testkit::caseName);

// The line `field` of a thread's status in /proc, such as Cpus_allowed_list.
std::string taskStatus(pid_t pid, const std::string& task, const std::string& field) {
    std::istringstream status(
        tool::readFile("/proc/" + std::to_string(pid) + "/task/" + task + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(field.size() + 1);
        }
    }
    return "";
}

// From four processors on, the drawing keeps a share of them, and llvmpipe's
// renderers, which draw in short bursts, keep to that share with it, away
// from the encoders: their processors are the main thread's, and fewer than
// the process may use.
TEST(Processors, RenderersKeepToTheDrawingsShare) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 4) {
        GTEST_SKIP() << "the drawing has a share of its own from four processors on";
    }
    ScratchDir dir;
    const pid_t pid = tool::start({"-o", dir / "a.gif", "--size", "256"});
    ASSERT_GT(pid, 0);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> renderers;
    ASSERT_TRUE(pollUntil(
        [&] {
            renderers.clear();
            std::error_code ignored;
            for (const auto& t : std::filesystem::directory_iterator(tasks, ignored)) {
                if (tool::readFile(t.path() / "comm").rfind("llvmpipe-", 0) == 0) {
                    renderers.push_back(t.path().filename());
                }
            }
            return !renderers.empty();
        },
        15000, 2))
        << "no renderer threads";
    const std::string drawing = taskStatus(pid, std::to_string(pid), "Cpus_allowed_list");
    const std::string all = taskStatus(getpid(), std::to_string(getpid()), "Cpus_allowed_list");
    for (const std::string& task : renderers) {
        EXPECT_EQ(taskStatus(pid, task, "Cpus_allowed_list"), drawing)
            << "llvmpipe thread " << task;
    }
    EXPECT_NE(drawing, all);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class Threads : public ::testing::TestWithParam<ContextsCase> {};

// Under a limit on threads (as ulimit -u or a container's pids limit sets),
// the capture makes do with those it can start, down to none besides its
// own: the same bytes.
TEST_P(Threads, SameBytesWithTheThreadsThereAre) {
    const std::string free = outputsOf(GetParam(), {{"VARNELLE_SHIM_PROCESSORS", "12"}});
    EXPECT_GT(free.size(), 1000u);
    for (const char* threads : {"0", "1", "3", "8", "20"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        const std::string limited = outputsOf(
            GetParam(), {{"VARNELLE_SHIM_PROCESSORS", "12"}, {"VARNELLE_SHIM_THREADS", threads}});
        EXPECT_TRUE(free == limited);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, Threads,
    ::testing::Values(GIF_ODD, Y4M_EVEN, PNG_SEQUENCE_ODD, WEBM_PIECES, WEBM_LOSSLESS,
                      ContextsCase{"still", {"-o", "@/a.png", "--size", "200", "--step", "520"}}),
    testkit::caseName);

// A write error part way: the first error, nothing left, and the drawing
// stops within the frames the writers hold, rather than draw the rest.
struct StopCase : testkit::NamedCase {
    std::vector<std::string> args; // "@" for the output's folder
    rlim_t fileSize;               // the limit, or RLIM_INFINITY
    Settings failure;              // or the shim's
    const char* named;
    const char* reason;
};

class WriteError : public ::testing::TestWithParam<StopCase> {};

TEST_P(WriteError, StopsTheDrawingPromptly) {
    const StopCase& c = GetParam();
    for (const char* processors : {"1", "12"}) { // one context, and two
        SCOPED_TRACE(std::string(processors) + " processors");
        ScratchDir dir, counts;
        Settings settings = {{"VARNELLE_SHIM_PROCESSORS", processors},
                             {"VARNELLE_SHIM_READS", counts / "reads"},
                             {"VARNELLE_SHIM_CONTEXTS", counts / "contexts"}};
        settings.insert(settings.end(), c.failure.begin(), c.failure.end());
        tool::RunOptions run = tool::withShim(settings);
        if (c.fileSize != RLIM_INFINITY) {
            run.limits = {{RLIMIT_FSIZE, c.fileSize}};
        }
        const tool::Result r = tool::capture(tool::inFolder(c.args, dir), run);
        EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
        EXPECT_EQ(r.errors,
                  "varnelle-capture: cannot write " + dir / c.named + ": " + c.reason + "\n");
        EXPECT_EQ(dir.names(), std::vector<std::string>{});
        // The one that asks the GL, and the drawers'.
        EXPECT_EQ(tool::readFile(counts / "contexts"), processors[1] ? "3\n" : "2\n");
        // Of 1041: the frame that failed, those the writer held, and one a
        // buffer.
        const long reads = std::strtol(tool::readFile(counts / "reads").c_str(), nullptr, 10);
        EXPECT_GT(reads, 0);
        EXPECT_LT(reads, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriteError,
    // Writes are buffered 64 KB at a time: frames large enough to fill it soon.
    ::testing::Values(
        StopCase{"gif", {"-o", "@/a.gif", "--size", "256"}, 8 << 10, {}, "a.gif", "File too large"},
        StopCase{"y4m", {"-o", "@/a.y4m", "--size", "64"}, 64 << 10, {}, "a.y4m", "File too large"},
        StopCase{"png_sequence",
                 {"-o", "@/%04d.png", "--size", "64"},
                 RLIM_INFINITY,
                 {{"VARNELLE_SHIM_FAIL_FSYNC", "1"}},
                 "0000.png",
                 "Input/output error"}),
    testkit::caseName);

// The writers hold a bounded number of frames: the whole animation takes no
// more memory than a short part of it, but for the allocator's slack. At two
// processors they hold at most twelve frames; a frame of 512x512 is 1 MB. A
// video holds two coders at most (two pieces at once, a piece's starting as
// the one before it ends: WebmCoders counts them), of about 25 MB at
// 256x256, each freed as its piece ends: over runs of thousands of frames
// (those past 1040 are black), each of many pieces' turns, the longer must
// take no more.
TEST(Memory, WholeAnimationNeedsNoMoreThanAShortRun) {
    const struct {
        const char* name;
        const char* size;
        const char* shorter;
        const char* longer;
    } rows[] = {{"a.gif", "512", "100", "1040"},
                {"a.y4m", "512", "100", "1040"},
                {"%04d.png", "512", "100", "1040"},
                {"a.webm", "256", "4000", "16000"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        long peak[2] = {0, 0};
        const char* const last[2] = {row.shorter, row.longer};
        for (int i = 0; i < 2; ++i) {
            ScratchDir dir;
            const tool::Result r = tool::capture(
                {"-o", dir / row.name, "--size", row.size, "--every", "2", "--to", last[i]},
                // A sanitizer build's freed memory would wait in quarantine.
                tool::withShim(
                    {{"VARNELLE_SHIM_PROCESSORS", "2"}, {"ASAN_OPTIONS", "quarantine_size_mb=0"}}));
            ASSERT_TRUE(r.exited(0)) << r.errors;
            peak[i] = r.peakMemoryKb;
        }
        EXPECT_LT(peak[1] - peak[0], 24 * 1024) << "KB: " << peak[0] << " and " << peak[1];
    }
}

// Under an address-space limit that the whole plan would not fit (ulimit -v
// 1200000: two contexts and many encoders at 4096x4096 need about 2 GB), the
// tool runs a lean plan on six processors and writes what it writes on one
// with no limit.
TEST(Memory, ALeanPlanRunsWhereTheWholeOneWouldNotFit) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    ScratchDir dir;
    const std::vector<std::string> frames = {"--size", "4096", "--from", "500", "--to", "502"};
    std::vector<std::string> lean = {"-o", dir / "lean.gif"}, free = {"-o", dir / "free.gif"};
    lean.insert(lean.end(), frames.begin(), frames.end());
    free.insert(free.end(), frames.begin(), frames.end());
    tool::RunOptions limited = tool::withShim({{"VARNELLE_SHIM_PROCESSORS", "6"}});
    limited.limits = {{RLIMIT_AS, rlim_t(1200000) << 10}};
    const tool::Result r = tool::capture(lean, limited);
    ASSERT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
    ASSERT_TRUE(tool::capture(free, tool::withShim({{"VARNELLE_SHIM_PROCESSORS", "1"}})).exited(0));
    EXPECT_GT(tool::readFile(dir / "lean.gif").size(), 1000u);
    EXPECT_TRUE(tool::readFile(dir / "lean.gif") == tool::readFile(dir / "free.gif"));
}

// The room a limit leaves is the limit less what the process takes already
// (its VmSize, in kB): under a ulimit -v 1 MB above the whole plan's need,
// that need does not fit beside the process, and the lean plan runs (one
// drawing context, besides the one that asks the GL) where the whole one
// would fail for want of memory.
TEST(Memory, TheProcessOwnSizeCountsAgainstTheLimit) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    ScratchDir dir, counts;
    const std::vector<std::string> args = {"-o",     dir / "a.gif", "--size", "4096",
                                           "--from", "500",         "--to",   "502"};
    std::vector<char*> argv = {const_cast<char*>("varnelle-capture")};
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    capture::Options options;
    std::string said;
    ASSERT_EQ(capture::parseArguments(
                  int(argv.size()), argv.data(),
                  [](const std::string&) { return capture::OutputTarget{}; }, options, said),
              capture::Parsed::Run)
        << said;
    const capture::Plan whole =
        capture::plan(options, {testkit::firstProcessors(6), 6, 1ULL << 50});
    ASSERT_FALSE(whole.lean);
    tool::RunOptions limited = tool::withShim({{"VARNELLE_SHIM_PROCESSORS", "6"},
                                               {"LP_NUM_THREADS", "6"},
                                               {"VARNELLE_SHIM_CONTEXTS", counts / "contexts"}});
    limited.limits = {{RLIMIT_AS, rlim_t(whole.need.addressSpace + (1 << 20))}};
    const tool::Result r = tool::capture(args, limited);
    ASSERT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
    EXPECT_EQ(tool::readFile(counts / "contexts"), "2\n");
}

TEST(Png, AllBlackFrameIsSmall) {
    ScratchDir dir;
    ASSERT_TRUE(tool::capture({"-o", dir / "end.png", "--step", "1040"}).exited(0));
    const testkit::Picture p = readPicture(dir / "end.png");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 640);
    EXPECT_TRUE(std::all_of(p.rgb.begin(), p.rgb.end(), [](std::uint8_t b) { return b == 0; }));
    // Compressed, not stored: well under a two-hundredth of its RGB bytes.
    EXPECT_LT(tool::readFile(dir / "end.png").size(), 640u * 640 * 3 / 200);
}

// ---- The ranges of the options ------------------------------------------------

// Each range at its ends: accepted there, refused just past them. "@" is the
// scratch folder, "MAX" the largest side this machine's GL draws (found by
// gl_facts, apart from the tool) and "OVER" one more.
struct EdgeCase : testkit::NamedCase {
    std::vector<std::string> args;
    int status;
    int frames = -1;              // of a GIF or a stream that is made, where it matters
    const char* header = nullptr; // of a stream that is made
};

class OptionRange : public ::testing::TestWithParam<EdgeCase> {};

int glLimit() {
    static const int limit = [] {
        tool::RunOptions run;
        run.program = VARNELLE_GL_FACTS;
        return int(std::strtol(tool::capture({"largest"}, run).output.c_str(), nullptr, 10));
    }();
    return limit;
}

TEST_P(OptionRange, AcceptsItsEndsAndRefusesPastThem) {
    const EdgeCase& c = GetParam();
    ScratchDir dir;
    ASSERT_GT(glLimit(), 0);
    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (const auto& [word, value] : {std::pair<std::string, int>{"OVER", glLimit() + 1},
                                          std::pair<std::string, int>{"MAX", glLimit()}}) {
            for (std::size_t at; (at = a.find(word)) != std::string::npos;) {
                a.replace(at, word.size(), std::to_string(value));
            }
        }
        args.push_back(a);
    }
    const tool::Result r = tool::capture(tool::inFolder(args, dir));
    ASSERT_TRUE(r.exited(c.status)) << "status " << r.status << ": " << r.errors;
    if (c.status != 0) {
        EXPECT_EQ(dir.names(), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(dir.names().size(), 1u);
    const std::string made = dir / dir.names()[0];
    if (c.frames >= 0 && made.size() > 4 && made.substr(made.size() - 4) == ".gif") {
        EXPECT_EQ(long(decodeGif(made).frames.size()), c.frames);
    }
    if (c.header) {
        const std::string stream = tool::readFile(made);
        EXPECT_EQ(stream.substr(0, stream.find('\n')), c.header);
        if (c.frames >= 0) {
            EXPECT_EQ(long(readY4m(stream, std::size_t(16) * 16 * 3).frames.size()), c.frames);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OptionRange,
    ::testing::Values(
        EdgeCase{
            "gif_fastest", {"-o", "@/a.gif", "--size", "16", "--to", "2", "--fps", "100"}, 0, 3},
        EdgeCase{"gif_past_fastest", {"-o", "@/a.gif", "--size", "16", "--fps", "100.001"}, 2},
        EdgeCase{
            "gif_slowest", {"-o", "@/a.gif", "--size", "16", "--to", "1", "--fps", "0.002"}, 0, 2},
        EdgeCase{"gif_past_slowest", {"-o", "@/a.gif", "--size", "16", "--fps", "0.001"}, 2},
        EdgeCase{"stream_fastest",
                 {"-o", "@/a.y4m", "--size", "16", "--to", "1", "--fps", "1000"},
                 0,
                 2,
                 "YUV4MPEG2 W16 H16 F1000:1 Ip A1:1 C444"},
        EdgeCase{"stream_past_fastest", {"-o", "@/a.y4m", "--size", "16", "--fps", "1000.001"}, 2},
        EdgeCase{"three_decimals",
                 {"-o", "@/a.y4m", "--size", "16", "--to", "1", "--fps", "29.970"},
                 0,
                 2,
                 "YUV4MPEG2 W16 H16 F2997:100 Ip A1:1 C444"},
        EdgeCase{"four_decimals", {"-o", "@/a.y4m", "--size", "16", "--fps", "29.9701"}, 2},
        EdgeCase{"one_frame_sequence",
                 {"-o", "@/%d.png", "--size", "16", "--from", "7", "--to", "7"},
                 0},
        EdgeCase{
            "one_frame_gif", {"-o", "@/a.gif", "--size", "16", "--from", "7", "--to", "7"}, 0, 1},
        EdgeCase{"one_frame_stream",
                 {"-o", "@/a.y4m", "--size", "16", "--from", "1040", "--to", "1040"},
                 0,
                 1,
                 "YUV4MPEG2 W16 H16 F50:1 Ip A1:1 C444"},
        EdgeCase{"last_step", {"-o", "@/a.png", "--size", "16", "--step", "10000000"}, 0},
        EdgeCase{"past_the_last_step", {"-o", "@/a.png", "--size", "16", "--step", "10000001"}, 2},
        EdgeCase{"widest", {"-o", "@/a.png", "--size", "MAXx1"}, 0},
        EdgeCase{"past_the_widest", {"-o", "@/a.png", "--size", "OVERx1"}, 2},
        EdgeCase{"tallest", {"-o", "@/a.png", "--size", "1xMAX"}, 0},
        EdgeCase{"past_the_tallest", {"-o", "@/a.png", "--size", "1xOVER"}, 2},
        EdgeCase{"smallest", {"-o", "@/a.png", "--size", "1"}, 0},
        EdgeCase{"video_best", {"-o", "@/a.webm", "--size", "16", "--to", "2", "--crf", "0"}, 0},
        EdgeCase{"video_past_best", {"-o", "@/a.webm", "--size", "16", "--crf", "-1"}, 2},
        EdgeCase{"video_worst", {"-o", "@/a.webm", "--size", "16", "--to", "2", "--crf", "63"}, 0},
        EdgeCase{"video_past_worst", {"-o", "@/a.webm", "--size", "16", "--crf", "64"}, 2}),
    testkit::caseName);

// A size beyond the GL's largest side is the usage error, said before any
// frame-sized allocation: the process stays far below the size of one such
// frame (1 GB at 16385x16385), and under an address-space limit that the
// frames would not fit it is still the usage error, not the memory's; so
// too where the first context, which asks the GL, cannot be made.
struct BeyondCase : testkit::NamedCase {
    const char* size; // "OVER": one more than the GL's largest side
    rlim_t addressSpace;
    const char* failingContext = nullptr; // the shim's VARNELLE_SHIM_FAIL_CONTEXT
};

class BeyondTheGl : public ::testing::TestWithParam<BeyondCase> {};

TEST_P(BeyondTheGl, IsAUsageErrorBeforeAnyFrameIsMade) {
    const BeyondCase& c = GetParam();
#ifdef __SANITIZE_ADDRESS__
    if (c.addressSpace != RLIM_INFINITY) {
        GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
    }
#endif
    ASSERT_GT(glLimit(), 0);
    std::string size = c.size;
    if (const std::size_t at = size.find("OVER"); at != std::string::npos) {
        size.replace(at, 4, std::to_string(glLimit() + 1));
    }
    const std::string side = size.find('x') == std::string::npos ? size + "x" + size : size;
    ScratchDir dir;
    std::vector<std::pair<std::string, std::string>> settings = {{"VARNELLE_SHIM_PROCESSORS", "2"}};
    if (c.failingContext) {
        settings.emplace_back("VARNELLE_SHIM_FAIL_CONTEXT", c.failingContext);
    }
    tool::RunOptions run = tool::withShim(settings);
    if (c.addressSpace != RLIM_INFINITY) {
        run.limits = {{RLIMIT_AS, c.addressSpace}};
    }
    const tool::Result r = tool::capture({"-o", dir / "a.gif", "--size", size}, run);
    EXPECT_TRUE(r.exited(2)) << "status " << r.status << ": " << r.errors;
    EXPECT_EQ(r.errors, "varnelle-capture: --size '" + side + "': this GL draws at most " +
                            std::to_string(glLimit()) +
                            " pixels a side (try 'varnelle-capture --help')\n");
    EXPECT_LT(r.peakMemoryKb, 400 * 1024);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BeyondTheGl,
    ::testing::Values(BeyondCase{"one_over", "OVER", RLIM_INFINITY},
                      BeyondCase{"one_over_tall", "64xOVER", RLIM_INFINITY},
                      BeyondCase{"one_over_limited", "OVER", rlim_t(3) << 30},
                      // Room for the GL alone, with no renderer threads.
                      BeyondCase{"one_over_tightly_limited", "OVER", rlim_t(300) << 20},
                      BeyondCase{"far_over_limited", "30000", rlim_t(3) << 30},
                      BeyondCase{"largest_asked_limited", "65535", rlim_t(3) << 30},
                      BeyondCase{"one_over_first_context_refused", "OVER", RLIM_INFINITY, "1"}),
    testkit::caseName);

// A signal that comes before an error is said is what the run says: one
// line, the signal's, and the run dies by it. Made to land by strace as the
// capture forks to ask the GL apart, under a limit that leaves room for the
// GL alone: before the memory's error, or the size's where it is one over
// the GL's largest side.
struct FirstCase : testkit::NamedCase {
    const char* size; // "OVER": one more than the GL's largest side
};

class InterruptFirst : public ::testing::TestWithParam<FirstCase> {};

TEST_P(InterruptFirst, IsTheOneLineSaid) {
    const FirstCase& c = GetParam();
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    if (const std::string why = tool::whyNoTracer(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_GT(glLimit(), 0);
    const std::string size = c.size == std::string("OVER") ? std::to_string(glLimit() + 1) : c.size;
    ScratchDir dir;
    tool::RunOptions run = tool::withLimit(RLIMIT_AS, rlim_t(300) << 20);
    run.tracer = {"strace",      "-f",        "-qq",
                  "-o",          "/dev/null", "-e",
                  "trace=clone", "-e",        "inject=clone:signal=SIGTERM:when=1"};
    const tool::Result r = tool::capture({"-o", dir / "a.png", "--size", size}, run);
    EXPECT_TRUE(r.killedBy(SIGTERM)) << "status " << r.status << ": " << r.errors;
    EXPECT_EQ(r.errors, "varnelle-capture: terminated\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Errors, InterruptFirst,
                         ::testing::Values(FirstCase{"memory", "640"},
                                           FirstCase{"beyond_the_gl", "OVER"}),
                         testkit::caseName);

// ---- The command line ---------------------------------------------------------

TEST(CommandLine, HelpAndVersion) {
    const tool::Result help = tool::capture({"--help"});
    EXPECT_TRUE(help.exited(0));
    for (const char* option : {"--output", "--step", "--from", "--to", "--every", "--size", "--fps",
                               "--quiet", "--version", "--y4m-420", "--crf", "2 cs"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
    const tool::Result version = tool::capture({"--version"});
    EXPECT_TRUE(version.exited(0));
    EXPECT_EQ(version.output, std::string("varnelle-capture ") + VARNELLE_VERSION + "\n");
}

struct UnwrittenCase : testkit::NamedCase {
    const char* option;
    tool::RunOptions run;
    int error; // what the write fails with
};

// An answer to --help or --version that cannot be written is an error, said
// on standard error: status 1, as a stream's write error.
class UnwrittenHelp : public ::testing::TestWithParam<UnwrittenCase> {};

TEST_P(UnwrittenHelp, IsARuntimeError) {
    const tool::Result r = tool::capture({GetParam().option}, GetParam().run);
    EXPECT_TRUE(r.exited(1)) << r.status;
    EXPECT_EQ(r.errors, std::string("varnelle-capture: cannot write standard output: ") +
                            std::strerror(GetParam().error) + "\n");
}

tool::RunOptions stdoutClosed() {
    tool::RunOptions run;
    run.closedStdoutDescriptor = true;
    return run;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnwrittenHelp,
    ::testing::Values(UnwrittenCase{"help_full", "--help", tool::stdoutInto("/dev/full"), ENOSPC},
                      UnwrittenCase{"version_full", "--version", tool::stdoutInto("/dev/full"),
                                    ENOSPC},
                      UnwrittenCase{"help_closed", "--help", stdoutClosed(), EBADF}),
    testkit::caseName);

TEST(CommandLine, QuietWhenStandardErrorIsNoTerminal) {
    ScratchDir dir;
    const tool::Result r = tool::capture({"-o", dir / "a.gif", "--size", "32", "--to", "20"});
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, "");
}

struct UsageCase : testkit::NamedCase {
    std::vector<std::string> args; // "@" stands for the scratch folder
    const char* named;             // what the one line must name
};

// Each usage error: status 2, one line naming the option (and its value), a
// pointer to --help, and nothing written or left behind.
class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, ExitsWith2NamingTheOption) {
    const UsageCase& c = GetParam();
    ScratchDir dir;
    tool::writeFile(dir / "old.gif", "old");
    const tool::Result r = tool::capture(tool::inFolder(c.args, dir));
    EXPECT_TRUE(r.exited(2)) << "status " << r.status << ": " << r.errors;
    EXPECT_NE(r.errors.find(c.named), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("--help"), std::string::npos) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"old.gif"});
    EXPECT_EQ(tool::readFile(dir / "old.gif"), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageError,
    ::testing::Values(
        UsageCase{"no_output", {"--step", "3"}, "--output"},
        UsageCase{"unknown_option", {"-o", "@/old.gif", "--speed", "2"}, "--speed"},
        UsageCase{"unknown_short_option", {"-o", "@/old.gif", "-x"}, "-x"},
        UsageCase{"missing_value", {"-o", "@/old.gif", "--every"}, "--every"},
        UsageCase{"output_without_name", {"-o"}, "--output"},
        UsageCase{"non_numeric_step", {"-o", "@/a.png", "--step", "ten"}, "--step 'ten'"},
        UsageCase{"negative_step", {"-o", "@/a.png", "--step", "-1"}, "--step '-1'"},
        UsageCase{"step_out_of_range", {"-o", "@/a.png", "--step", "10000001"}, "--step"},
        UsageCase{"number_with_junk", {"-o", "@/old.gif", "--to", "12x"}, "--to '12x'"},
        UsageCase{"from_after_to", {"-o", "@/old.gif", "--from", "20", "--to", "10"}, "--from 20"},
        UsageCase{"every_zero", {"-o", "@/old.gif", "--every", "0"}, "--every '0'"},
        UsageCase{"size_zero", {"-o", "@/a.png", "--size", "0"}, "--size '0'"},
        UsageCase{"size_zero_height", {"-o", "@/a.png", "--size", "64x0"}, "--size '64x0'"},
        UsageCase{"size_not_a_size", {"-o", "@/a.png", "--size", "big"}, "--size 'big'"},
        UsageCase{"size_beyond_gl", {"-o", "@/a.png", "--size", "65535x16"}, "--size '65535x16'"},
        UsageCase{"fps_zero", {"-o", "@/old.gif", "--fps", "0"}, "--fps '0'"},
        UsageCase{"fps_too_fast_for_gif", {"-o", "@/old.gif", "--fps", "200"}, "--fps '200'"},
        UsageCase{"fps_too_slow_for_gif", {"-o", "@/old.gif", "--fps", "0.001"}, "--fps '0.001'"},
        UsageCase{"unknown_extension", {"-o", "@/a.jpg"}, "a.jpg"},
        UsageCase{"range_with_a_percent_still", {"-o", "@/%s.png", "--to", "4"}, "--to"},
        UsageCase{"range_with_two_fields", {"-o", "@/%d-%d.png", "--to", "4"}, "%d"},
        UsageCase{"flag_given_a_value", {"-o", "@/old.gif", "--quiet=1"}, "--quiet takes no value"},
        UsageCase{"unknown_option_with_value", {"-o", "@/old.gif", "--speed=2"}, "'--speed'"},
        UsageCase{"output_is_a_folder", {"-o", "@"}, "is a folder"},
        UsageCase{"video_name", {"-o", "@/x.mp4"}, "-color_range tv '"},
        UsageCase{"gif_delay_beyond_16_bits", {"-o", "@/old.gif", "--fps", "0.001"}, "655.35 s"},
        UsageCase{"step_with_a_gif", {"-o", "@/old.gif", "--step", "4"}, "--step"},
        UsageCase{"range_with_a_still", {"-o", "@/a.png", "--to", "4"}, "--to"},
        UsageCase{"fps_with_a_still", {"-o", "@/a.png", "--fps", "10"}, "--fps"},
        UsageCase{"extra_argument", {"-o", "@/old.gif", "stray"}, "stray"}),
    testkit::caseName);

struct RuntimeCase : testkit::NamedCase {
    std::vector<std::string> args;
    const char* named;  // the file
    const char* reason; // the system's words
    tool::RunOptions run = {};
};

// Each runtime error: status 1, the file and the reason named, nothing left.
class RuntimeError : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(RuntimeError, ExitsWith1NamingTheFile) {
    const RuntimeCase& c = GetParam();
#ifdef __SANITIZE_ADDRESS__
    for (const auto& [resource, value] : c.run.limits) {
        if (resource == RLIMIT_AS) {
            GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
        }
    }
#endif
    ScratchDir dir;
    mkdir((dir / "locked").c_str(), 0555);
    ASSERT_EQ(symlink("/dev/full", (dir / "full.gif").c_str()), 0);
    tool::writeFile(dir / "old.gif", "old");
    const tool::Result r = tool::capture(tool::inFolder(c.args, dir), c.run);
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
    EXPECT_NE(r.errors.find(c.named), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(c.reason), std::string::npos) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"full.gif", "locked", "old.gif"}));
    EXPECT_EQ(tool::readFile(dir / "old.gif"), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeError,
    ::testing::Values(
        RuntimeCase{"no_such_folder", {"-o", "@/none/a.gif"}, "none/a.gif", "No such file"},
        RuntimeCase{"no_such_folder_sequence",
                    {"-o", "@/none/%03d.png", "--to", "2"},
                    "none/000.png",
                    "No such file"},
        RuntimeCase{"no_permission",
                    {"-o", "@/locked/a.png"},
                    "locked/a.png",
                    "Permission denied",
                    tool::unprivileged()},
        RuntimeCase{"no_permission_sequence",
                    {"-o", "@/locked/%d.png", "--to", "2"},
                    "locked/0.png",
                    "Permission denied",
                    tool::unprivileged()},
        // full.gif is a link to /dev/full, which is written in place.
        RuntimeCase{"full_disk",
                    {"-o", "@/full.gif", "--size", "64", "--to", "3"},
                    "full.gif",
                    "No space left"},
        RuntimeCase{"full_disk_stream",
                    {"-o", "-", "--size", "64", "--to", "3"},
                    "standard output",
                    "No space left",
                    tool::stdoutInto("/dev/full")},
        // The limits: a file-size limit would otherwise kill it by SIGXFSZ,
        // and Mesa fails in ways of its own without the room it needs.
        RuntimeCase{"file_size_limit",
                    {"-o", "@/old.gif", "--size", "64"},
                    "old.gif",
                    "File too large",
                    tool::withLimit(RLIMIT_FSIZE, 4096)},
        RuntimeCase{"address_space_limit",
                    {"-o", "@/old.gif", "--size", "64"},
                    "address space",
                    "ulimit -v",
                    tool::withLimit(RLIMIT_AS, 150u << 20)}),
    testkit::caseName);

// A sequence's folder is checked before any frame is drawn, as a still's
// name is: missing, not a folder, or not to be written to.
TEST(RuntimeError, SequenceFolderIsCheckedBeforeAnyFrame) {
    ScratchDir dir, counts;
    mkdir((dir / "locked").c_str(), 0555);
    tool::writeFile(dir / "file", "a file");
    const struct {
        const char* pattern;
        const char* reason;
    } cases[] = {{"none/%04d.png", "No such file or directory"},
                 {"file/%04d.png", "Not a directory"},
                 {"locked/%04d.png", "Permission denied"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        tool::RunOptions run = tool::withShim({{"VARNELLE_SHIM_READS", counts / "reads"}});
        run.unprivileged = true;
        const tool::Result r =
            tool::capture({"-o", dir / c.pattern, "--size", "64", "--from", "7"}, run);
        std::string first = dir / c.pattern;
        first.replace(first.find("%04d"), 4, "0007");
        EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
        EXPECT_EQ(r.errors, "varnelle-capture: cannot create " + first + ": " + c.reason + "\n");
        EXPECT_EQ(tool::readFile(counts / "reads"), "0\n");
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"file", "locked"}));
}

// Random command lines from valid and invalid pieces, from a seed that a
// failure prints (VARNELLE_FUZZ_SEED repeats one): every run ends with status
// 0, 1 or 2, never by a signal, and leaves no temporary file behind.
TEST(CommandLine, RandomOptionsEndWith0Or1Or2AndLeaveNoTemporaryFile) {
    const unsigned seed = fuzzSeed();
    SCOPED_TRACE(::testing::Message() << "VARNELLE_FUZZ_SEED=" << seed);
    std::mt19937 random(seed);
    const auto pick = [&random](const std::vector<std::string>& from) {
        return from[random() % from.size()];
    };
    const std::vector<std::string> outputs = {
        "@/a.png",  "@/%03d.png", "@/a.gif", "@/a.y4m",   "-",        "@/none/a.gif", "@/a.jpg",
        "@/%s.png", "",           "@/A.GIF", "@/%0d.png", "@/%%.png", "@/a.webm",     "@/A.WEBM"};
    const std::vector<std::string> options = {
        "--step",     "--from", "--to",    "--every", "--size", "--fps", "-q", "--y4m-420",
        "--lossless", "--crf",  "--bogus", "-o",      "--help", "-V",    "--", "stray"};
    const std::vector<std::string> values = {"0",   "1",        "3",   "-1",    "x",   "",
                                             "8",   "16x9",     "0x8", "99999", "2.5", "1040",
                                             "101", "10000001", "4x",  "1e3"};
    constexpr int RUNS = 60;
    int statuses[3] = {0, 0, 0};
    for (int run = 0; run < RUNS; ++run) {
        ScratchDir dir;
        std::vector<std::string> args = {"-o", pick(outputs)};
        const int extra = int(random() % 5);
        for (int i = 0; i < extra; ++i) {
            args.push_back(pick(options));
            if (random() % 3 != 0) {
                args.push_back(pick(values));
            }
        }
        // Keep each run short: small frames, few of them, unless the line
        // itself says otherwise (and then it is a usage error or quick).
        for (const char* small : {"--size", "16", "--to", "4"}) {
            args.push_back(small);
        }
        std::string shown;
        for (const std::string& a : args) {
            shown += " '" + a + "'";
        }
        SCOPED_TRACE("run " + std::to_string(run) + ":" + shown);
        tool::RunOptions where;
        where.stdoutTo = dir / "stdout";
        const tool::Result r = tool::capture(tool::inFolder(args, dir), where);
        ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
        const int code = WEXITSTATUS(r.status);
        ASSERT_TRUE(code == 0 || code == 1 || code == 2) << "status " << code << ": " << r.errors;
        ++statuses[code];
        for (const std::string& name : dir.names()) {
            EXPECT_NE(name[0], '.') << "left behind: " << name;
        }
    }
    std::printf("%d random lines: %d succeeded, %d runtime errors, %d usage errors\n", RUNS,
                statuses[0], statuses[1], statuses[2]);
}

TEST(Files, ReplacesAnOldFileOnlyWhenComplete) {
    ScratchDir dir;
    tool::writeFile(dir / "a.png", "old");
    ASSERT_TRUE(tool::capture({"-o", dir / "a.png", "--size", "32"}).exited(0));
    EXPECT_EQ(readPicture(dir / "a.png").width, 32);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.png"});
}

} // namespace
