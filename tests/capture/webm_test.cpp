// webm_test.cpp - the capture's WebM videos, read back as a player reads them:
// libwebm's parser and libvpx's decoder, against the capture's exact frames
#include "testkit/capture_tool.h"
#include "testkit/fnv1a.h"
#include "testkit/named_case.h"
#include "testkit/picture.h"
#include "testkit/scratch_dir.h"
#include "testkit/webm_video.h"
#include "testkit/y4m.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using testkit::ScratchDir;

// The quality every frame of a video keeps, against the exact frames in the
// video's own colours (the tool's 4:2:0 stream of them).
constexpr double LEAST_PSNR = 40.0;

// The frames of the tool's 4:2:0 stream of `range` at `width`x`height`:
// each its Y, Cb and Cr planes packed.
std::vector<std::string> exactFrames(int width, int height, const std::vector<std::string>& range) {
    ScratchDir dir;
    std::vector<std::string> args = {"-o", dir / "ref.y4m", "--y4m-420", "--size",
                                     std::to_string(width) + "x" + std::to_string(height)};
    args.insert(args.end(), range.begin(), range.end());
    const tool::Result r = tool::capture(args);
    EXPECT_TRUE(r.exited(0)) << r.errors;
    const std::size_t chroma = std::size_t((width + 1) / 2) * std::size_t((height + 1) / 2);
    const testkit::Y4m y = testkit::readY4m(tool::readFile(dir / "ref.y4m"),
                                            std::size_t(width) * std::size_t(height) + 2 * chroma);
    EXPECT_TRUE(y.wellFormed);
    return y.frames;
}

// Frame k of `fps` (the fraction num / den) starts at k / fps in whole
// milliseconds rounded down: never after its time, which a browser seeked to
// that time would show as the frame before. Worked out here again, apart from
// the muxer's, as an independent check of the ticks it writes.
long long ticksAt(long k, long num, long den) {
    return 1000LL * k * den / num;
}

// The pieces of `frames`: as few as pieces of an eighth of them make, but 30
// frames at least and 120 at most, as even as whole frames make them. Worked
// out here again on purpose, apart from the capture's pieceFramesFor, as an
// independent check of the lengths the plan gives its pieces.
long pieceLength(long frames) {
    const long most = std::min(std::max((frames + 7) / 8, 30L), 120L);
    const long pieces = (frames + most - 1) / most;
    return (frames + pieces - 1) / pieces;
}

struct Video {
    testkit::WebmFile file;
    std::vector<testkit::DecodedFrame> frames;
    std::string bytes;
};

Video captureVideo(const std::vector<std::string>& args, const tool::RunOptions& run = {}) {
    ScratchDir dir;
    std::vector<std::string> all = {"-o", dir / "a.webm"};
    all.insert(all.end(), args.begin(), args.end());
    const tool::Result r = tool::capture(all, run);
    EXPECT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
    Video v;
    v.bytes = tool::readFile(dir / "a.webm");
    v.file = testkit::readWebm(dir / "a.webm");
    std::string error;
    v.frames = testkit::decodeVp9(v.file, error);
    EXPECT_EQ(error, "");
    return v;
}

// The least and the mean PSNR of the frames against `exact`, and the first
// frame below LEAST_PSNR (-1: none).
struct Quality {
    double least = 99, mean = 0;
    long firstBelow = -1;
};
Quality qualityOf(const Video& v, const std::vector<std::string>& exact) {
    Quality q;
    EXPECT_EQ(v.frames.size(), exact.size());
    const std::size_t n = std::min(v.frames.size(), exact.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<std::uint8_t>& planes = v.frames[k].planes;
        EXPECT_EQ(planes.size(), exact[k].size()) << "frame " << k;
        if (planes.size() != exact[k].size()) {
            return q;
        }
        const double p = testkit::psnr(
            planes.data(), reinterpret_cast<const std::uint8_t*>(exact[k].data()), planes.size());
        q.least = std::min(q.least, p);
        q.mean += p / double(n);
        if (p < LEAST_PSNR && q.firstBelow < 0) {
            q.firstBelow = long(k);
        }
    }
    return q;
}

// ---- The whole animation -------------------------------------------------------

// The default: every step a frame at 60 frames a second, so 1,041 frames
// over 17.35 s, each at its own millisecond; a keyframe at each piece's
// start, each cued; VP9 profile 0 in BT.601 studio colours; every frame
// above the bound at the demo's own size.
TEST(Webm, WholeAnimationEveryStepAFrameAtSixty) {
    const Video v = captureVideo({});
    const testkit::WebmFile& f = v.file;
    ASSERT_TRUE(f.parsed);
    EXPECT_EQ(f.docType, "webm");
    EXPECT_EQ(f.codec, "V_VP9");
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 640);
    EXPECT_EQ(f.tickNs, 1000000u);
    EXPECT_DOUBLE_EQ(f.duration, 17350.0);
    EXPECT_EQ(f.defaultDurationNs, 16666667u);
    EXPECT_EQ(f.matrix, 6);
    EXPECT_EQ(f.range, 1);
    ASSERT_EQ(f.blocks.size(), 1041u);
    const long piece = pieceLength(1041);
    std::vector<std::uint64_t> cued;
    for (const testkit::WebmCue& c : f.cues) {
        cued.push_back(c.clusterAt);
    }
    long keys = 0;
    for (long k = 0; k < 1041; ++k) {
        const testkit::WebmBlock& b = f.blocks[std::size_t(k)];
        ASSERT_EQ(b.ticks, ticksAt(k, 60, 1)) << "frame " << k;
        EXPECT_EQ(b.key, k % piece == 0) << "frame " << k;
        if (b.key) {
            ASSERT_LT(std::size_t(keys), f.cues.size());
            EXPECT_EQ(f.cues[std::size_t(keys)].ticks, b.ticks);
            ++keys;
        }
    }
    EXPECT_EQ(keys, (1041 + piece - 1) / piece);
    EXPECT_EQ(cued, f.keyClusters); // each cue at a cluster that starts with a keyframe
    EXPECT_TRUE(f.seekHeadNamesCues);
    ASSERT_EQ(v.frames.size(), 1041u);
    EXPECT_EQ(v.frames[0].profile, 0);
    const Quality q = qualityOf(v, exactFrames(640, 640, {}));
    EXPECT_EQ(q.firstBelow, -1) << "least " << q.least;
    std::printf("640x640, 1041 frames: %zu bytes, PSNR least %.2f dB, mean %.2f dB\n",
                v.bytes.size(), q.least, q.mean);
}

// A size that is odd both ways: 4:2:0's chroma planes round up, and each
// plane is where a player looks for it (a plane out of place costs far more
// than coding does; small frames keep less of their detail than the bound's).
TEST(Webm, OddSizesKeepTheirPlanes) {
    const struct {
        const char* size;
        int w, h;
    } sizes[] = {{"161x97", 161, 97}, {"7x1", 7, 1}, {"1x7", 1, 7}};
    for (const auto& [size, w, h] : sizes) {
        SCOPED_TRACE(size);
        const std::vector<std::string> range = {"--from", "500", "--to", "530"};
        std::vector<std::string> args = {"--size", size};
        args.insert(args.end(), range.begin(), range.end());
        const Video v = captureVideo(args);
        ASSERT_EQ(v.frames.size(), 31u);
        EXPECT_EQ(v.file.width, w);
        EXPECT_EQ(v.file.height, h);
        EXPECT_EQ(v.frames[0].width, w);
        EXPECT_EQ(v.frames[0].chromaWidth, (w + 1) / 2);
        EXPECT_EQ(v.frames[0].chromaHeight, (h + 1) / 2);
        EXPECT_GT(qualityOf(v, exactFrames(w, h, range)).least, 30.0);
    }
}

// At full size, and at 1920x1080, where the tiles differ: every frame above
// the bound.
struct QualityCase : testkit::NamedCase {
    int width, height;
    std::vector<std::string> range;
};
class WebmQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(WebmQuality, EveryFrameAboveTheBound) {
    const QualityCase& c = GetParam();
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    std::vector<std::string> args = {"--size", size};
    args.insert(args.end(), c.range.begin(), c.range.end());
    const Video v = captureVideo(args);
    ASSERT_TRUE(v.file.parsed);
    const Quality q = qualityOf(v, exactFrames(c.width, c.height, c.range));
    EXPECT_EQ(q.firstBelow, -1) << "least " << q.least;
    std::printf("%s: %zu frames, %zu bytes, PSNR least %.2f dB, mean %.2f dB\n", size.c_str(),
                v.frames.size(), v.bytes.size(), q.least, q.mean);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WebmQuality,
    ::testing::Values(QualityCase{"full", 640, 640, {"--from", "480", "--to", "600"}},
                      QualityCase{"hd", 1920, 1080, {"--from", "510", "--to", "530"}}),
    testkit::caseName);

// ---- The level ----------------------------------------------------------------------

// Frames 500 to 530 at a size that is not round, where the default level
// keeps the least of the detail.
const std::vector<std::string> SMALL_RANGE = {"--from", "500", "--to", "530"};
std::vector<std::string> smallVideo(const char* crf) {
    std::vector<std::string> args = {"--size", "161x97"};
    args.insert(args.end(), SMALL_RANGE.begin(), SMALL_RANGE.end());
    if (crf) {
        args.insert(args.end(), {"--crf", crf});
    }
    return args;
}

// A lower --crf is a larger file with frames no worse, at the least and on
// the average: at both ends of the range (each level of it coded as its
// own), on both sides of the default and far apart.
struct LevelCase : testkit::NamedCase {
    const char *better, *worse;
};
class WebmLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(WebmLevel, ALowerOneIsALargerFileAndNoWorse) {
    const LevelCase& c = GetParam();
    static const std::vector<std::string> exact = exactFrames(161, 97, SMALL_RANGE);
    const Video better = captureVideo(smallVideo(c.better));
    const Video worse = captureVideo(smallVideo(c.worse));
    ASSERT_EQ(better.frames.size(), 31u);
    ASSERT_EQ(worse.frames.size(), 31u);
    const Quality b = qualityOf(better, exact), w = qualityOf(worse, exact);
    EXPECT_GT(better.bytes.size(), worse.bytes.size());
    EXPECT_GE(b.least, w.least);
    EXPECT_GE(b.mean, w.mean);
    std::printf("--crf %s: %zu bytes, PSNR least %.2f dB, mean %.2f dB; --crf %s: %zu bytes, "
                "%.2f, %.2f dB\n",
                c.better, better.bytes.size(), b.least, b.mean, c.worse, worse.bytes.size(),
                w.least, w.mean);
}

INSTANTIATE_TEST_SUITE_P(Levels, WebmLevel,
                         ::testing::Values(LevelCase{"best", "0", "1"},
                                           LevelCase{"under_the_default", "35", "36"},
                                           LevelCase{"over_the_default", "36", "37"},
                                           LevelCase{"worst", "62", "63"},
                                           LevelCase{"far_apart", "20", "52"}),
                         testkit::caseName);

// The default is the level the video had before it could be chosen, 36:
// --crf 36's bytes, and those the tool wrote for these options before it
// took --crf (varnelle-capture built at commit 9923501, whose frames' times
// are rounded down, with Debian 12's libvpx 1.12.0; their FNV-1a, computed
// apart from this test). The video's
// bytes are the same on any machine; another libvpx may code other ones.
TEST(Webm, TheDefaultLevelWritesTheFormerBytes) {
    const std::string byDefault = captureVideo(smallVideo(nullptr)).bytes;
    EXPECT_TRUE(captureVideo(smallVideo("36")).bytes == byDefault);
    EXPECT_EQ(byDefault.size(), 32933u);
    Fnv1a digest;
    digest.add(byDefault.data(), byDefault.size());
    EXPECT_EQ(digest.get(), 0x9da17a0ff34faabfull);
}

// ---- Time ---------------------------------------------------------------------------

// Each frame at k / fps to the millisecond below, computed from k so that
// nothing drifts, and never after that time; the duration the run's exactly,
// and the last frame's start and DefaultDuration (the frame's time to the
// nanosecond) end within a tick of it; each piece's keyframe begins a cluster
// at its own time, cued there; at a slow pace a cluster is split where its
// blocks' 16-bit offsets would run out. The runs of 31 and 41 frames are
// two pieces each.
struct TimingCase : testkit::NamedCase {
    const char* fps;
    long num, den;
    long to;
};
class WebmTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(WebmTiming, EachFrameAtItsTime) {
    const TimingCase& c = GetParam();
    const Video v = captureVideo(
        {"--size", "24", "--fps", c.fps, "--from", "500", "--to", std::to_string(500 + c.to)});
    const testkit::WebmFile& f = v.file;
    ASSERT_TRUE(f.parsed);
    const long frames = c.to + 1;
    ASSERT_EQ(f.blocks.size(), std::size_t(frames));
    for (long k = 0; k < frames; ++k) {
        const long long ticks = f.blocks[std::size_t(k)].ticks;
        EXPECT_EQ(ticks, ticksAt(k, c.num, c.den)) << "frame " << k;
        // ticks / 1000 s against k * den / num s, in integers.
        EXPECT_LE(ticks * c.num, 1000LL * k * c.den) << "frame " << k << " starts after its time";
    }
    EXPECT_DOUBLE_EQ(f.duration, double(1000LL * frames * c.den) / double(c.num));
    const long long frameNs = (2'000'000'000LL * c.den + c.num) / (2LL * c.num); // to the nearest
    EXPECT_EQ(f.defaultDurationNs, std::uint64_t(frameNs));
    const double lastEnds = double(f.blocks.back().ticks) + double(frameNs) / 1e6;
    EXPECT_GT(lastEnds, f.duration - 1);
    EXPECT_LE(lastEnds, f.duration + 1e-6); // DefaultDuration's half a nanosecond over
    // Each cue names a cluster that begins with a keyframe, at the keyframe's time.
    const long piece = pieceLength(frames);
    ASSERT_EQ(f.cues.size(), std::size_t((frames + piece - 1) / piece));
    for (std::size_t i = 0; i < f.cues.size(); ++i) {
        const testkit::WebmBlock& key = f.blocks[i * std::size_t(piece)];
        EXPECT_TRUE(key.key) << "cue " << i;
        EXPECT_EQ(f.cues[i].ticks, key.ticks) << "cue " << i;
        EXPECT_EQ(f.cues[i].clusterAt, key.clusterAt) << "cue " << i;
        EXPECT_EQ(key.clusterTicks, key.ticks) << "cue " << i;
    }
    EXPECT_EQ(f.keyClusters.size(), f.cues.size());
    EXPECT_EQ(v.frames.size(), std::size_t(frames));
}

INSTANTIATE_TEST_SUITE_P(Rates, WebmTiming,
                         ::testing::Values(TimingCase{"sixty", "60", 60, 1, 40},
                                           TimingCase{"pal", "25", 25, 1, 30},
                                           TimingCase{"ntsc", "29.97", 2997, 100, 40},
                                           TimingCase{"fastest", "1000", 1000, 1, 30},
                                           // 10 s a frame: clusters of 3 frames at most
                                           TimingCase{"slow", "0.1", 1, 10, 8}),
                         testkit::caseName);

// ---- Lossless ------------------------------------------------------------------------

// Exact frames: VP9's lossless mode in RGB, profile 1, every pixel the
// still's, at a size that is odd both ways.
TEST(Webm, LosslessFramesAreTheStills) {
    const std::vector<std::string> range = {"--size", "33x17", "--from", "500", "--to", "540"};
    std::vector<std::string> args = range;
    args.push_back("--lossless");
    const Video v = captureVideo(args);
    ASSERT_TRUE(v.file.parsed);
    EXPECT_EQ(v.file.matrix, 0);
    ASSERT_EQ(v.frames.size(), 41u);
    ScratchDir stills;
    std::vector<std::string> still = {"-o", stills / "%04d.png"};
    still.insert(still.end(), range.begin(), range.end());
    ASSERT_TRUE(tool::capture(still).exited(0));
    long wrong = 0, first = -1;
    for (long k = 0; k <= 40; ++k) {
        const testkit::DecodedFrame& f = v.frames[std::size_t(k)];
        ASSERT_EQ(f.profile, 1);
        ASSERT_TRUE(f.rgb);
        testkit::Picture p;
        std::string error;
        char name[16];
        std::snprintf(name, sizeof name, "%04ld.png", 500 + k);
        ASSERT_TRUE(testkit::readPng(stills / name, p, error)) << error;
        const std::size_t plane = std::size_t(33) * 17;
        bool same = f.planes.size() == 3 * plane;
        for (std::size_t i = 0; same && i < plane; ++i) {
            same = f.planes[i] == p.rgb[3 * i + 1] && f.planes[plane + i] == p.rgb[3 * i + 2] &&
                   f.planes[2 * plane + i] == p.rgb[3 * i];
        }
        if (!same) {
            ++wrong;
            first = first < 0 ? k : first;
        }
    }
    EXPECT_EQ(wrong, 0) << "the first at frame " << first;
}

// ---- Colours --------------------------------------------------------------------------

// The Colour element's values, as Matroska numbers them.
constexpr int ABSENT = -1;
constexpr int MATRIX_IDENTITY = 0, MATRIX_BT601 = 6; // 6: BT.601's 525-line form, SMPTE 170M
constexpr int RANGE_BROADCAST = 1, RANGE_FULL = 2;
constexpr int SITED_HALF = 2; // a chroma sample half a pixel from each it covers: centred

// The track's colours as a player reads them before any frame: 4:2:0 in
// BT.601 studio range, its chroma centred both ways between the pixels it
// covers (as the planes are made); the lossless video's RGB in full range,
// which has no chroma to site.
struct ColourCase : testkit::NamedCase {
    std::vector<std::string> mode;
    int matrix, range, sitingHorz, sitingVert;
};
class WebmColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(WebmColour, TaggedAsThePlanesHoldThem) {
    const ColourCase& c = GetParam();
    std::vector<std::string> args = {"--size", "16", "--to", "2"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const Video v = captureVideo(args);
    ASSERT_TRUE(v.file.parsed);
    EXPECT_EQ(v.file.matrix, c.matrix);
    EXPECT_EQ(v.file.range, c.range);
    EXPECT_EQ(v.file.sitingHorz, c.sitingHorz);
    EXPECT_EQ(v.file.sitingVert, c.sitingVert);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WebmColour,
    ::testing::Values(
        ColourCase{"subsampled", {}, MATRIX_BT601, RANGE_BROADCAST, SITED_HALF, SITED_HALF},
        ColourCase{"lossless", {"--lossless"}, MATRIX_IDENTITY, RANGE_FULL, ABSENT, ABSENT}),
    testkit::caseName);

// ---- The machine ------------------------------------------------------------------------

// The same bytes whatever the processors (and so the pieces coded at once,
// and the threads each), in both modes, over several pieces.
TEST(Webm, SameBytesFromAnyNumberOfProcessors) {
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "4:2:0");
        std::vector<std::string> args = {"--size", "300x40", "--from", "200", "--to", "560"};
        if (lossless) {
            args.push_back("--lossless");
        }
        const std::string one =
            captureVideo(args, tool::withShim({{"VARNELLE_SHIM_PROCESSORS", "1"}})).bytes;
        EXPECT_GT(one.size(), 1000u);
        for (const char* processors : {"2", "5", "48"}) {
            const std::string other =
                captureVideo(args, tool::withShim({{"VARNELLE_SHIM_PROCESSORS", processors}}))
                    .bytes;
            EXPECT_TRUE(one == other) << processors << " processors";
        }
    }
}

// The coders a video holds: one for each piece taken at once, as many as
// there are encoders (a quarter of 4 processors draw, the rest code; a sixth
// of 12), up to the pieces, a piece's coder starting only once the one
// whose place it takes has ended; and none holds a frame back, each frame's
// packet brought out as it is given (a lookahead would hold 25, each a frame
// and its borders). 261 frames are 8 pieces of 33, each piece's frames
// fed a turn at a time with the others'.
struct CodersCase : testkit::NamedCase {
    const char* processors;
    int atOnce;
};
class WebmCoders : public ::testing::TestWithParam<CodersCase> {};

TEST_P(WebmCoders, OneAPieceAtOnceHoldingNoFrame) {
    const CodersCase& c = GetParam();
    ScratchDir counts;
    const Video v = captureVideo({"--size", "64x40", "--from", "400", "--to", "660"},
                                 tool::withShim({{"VARNELLE_SHIM_PROCESSORS", c.processors},
                                                 {"VARNELLE_SHIM_CODERS", counts / "coders"}}));
    ASSERT_EQ(v.frames.size(), 261u);
    ASSERT_EQ(pieceLength(261), 33);
    EXPECT_EQ(tool::readFile(counts / "coders"), std::to_string(c.atOnce) + " 0\n");
}

INSTANTIATE_TEST_SUITE_P(Processors, WebmCoders,
                         ::testing::Values(CodersCase{"one", "1", 1}, CodersCase{"two", "2", 2},
                                           CodersCase{"four", "4", 3},
                                           CodersCase{"twelve", "12", 8}),
                         testkit::caseName);

// Under an address-space limit the video takes fewer pieces at once, or one
// at a time, and writes the same bytes. The plan counts each VP9 coder at a
// fifth more than 24 MB and 80 bytes a pixel, 219 MB at 1920x1080: 81 frames
// are 3 pieces of 27, which on 15 processors need about 1,421 MB with all 3
// at once (12 encoder threads), 1,122 MB with 2 (and 2 threads) and 620 MB
// lean, besides the 50 MB or less the process maps before it plans. So under
// 1,400,000 KB (1,367 MB) it takes 2 at once, and under 1,000,000 KB one.
struct AddressCase {
    rlim_t kilobytes;
    int coders; // alive at once
};

TEST(Webm, UnderAnAddressSpaceLimitTheSameBytes) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    const std::vector<std::string> args = {"--size", "1920x1080", "--from", "480", "--to", "560"};
    ScratchDir counts;
    const tool::RunOptions free = tool::withShim(
        {{"VARNELLE_SHIM_PROCESSORS", "15"}, {"VARNELLE_SHIM_CODERS", counts / "coders"}});
    const std::string unlimited = captureVideo(args, free).bytes;
    EXPECT_GT(unlimited.size(), 1000u);
    EXPECT_EQ(tool::readFile(counts / "coders"), "3 0\n");
    for (const AddressCase c : {AddressCase{1400000, 2}, AddressCase{1000000, 1}}) {
        SCOPED_TRACE(std::to_string(c.kilobytes) + " KB");
        tool::RunOptions limited = free;
        limited.limits = {{RLIMIT_AS, c.kilobytes << 10}};
        EXPECT_TRUE(captureVideo(args, limited).bytes == unlimited);
        EXPECT_EQ(tool::readFile(counts / "coders"), std::to_string(c.coders) + " 0\n");
    }
}

// ---- The file ---------------------------------------------------------------------------

// A write error or an interrupt leaves nothing, and the old file as it was.
TEST(WebmFile, AWriteErrorLeavesTheOldFile) {
    ScratchDir dir;
    tool::writeFile(dir / "a.webm", "old");
    const tool::Result r = tool::capture({"-o", dir / "a.webm", "--size", "128"},
                                         tool::withLimit(RLIMIT_FSIZE, 64 << 10));
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
    EXPECT_EQ(r.errors, "varnelle-capture: cannot write " + dir / "a.webm" + ": File too large\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.webm"});
    EXPECT_EQ(tool::readFile(dir / "a.webm"), "old");
}

TEST(WebmFile, AnInterruptLeavesTheOldFile) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        ScratchDir dir;
        tool::writeFile(dir / "a.webm", "old");
        // About 4 s on 15 processors, and 25 s of processor time.
        const pid_t pid = tool::start({"-o", dir / "a.webm"});
        ASSERT_GT(pid, 0);
        sleep(1); // into the coding
        kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"a.webm"});
        EXPECT_EQ(tool::readFile(dir / "a.webm"), "old");
    }
}

// Memory that runs out as a piece is coded, on an encoder thread or on the
// writer's own where none could be started, ends the run as any shortage
// does: the one line, status 1, the old file as it was.
struct ShortageCase : testkit::NamedCase {
    std::vector<std::pair<std::string, std::string>> shim;
};
class WebmShortage : public ::testing::TestWithParam<ShortageCase> {};

TEST_P(WebmShortage, IsSaidAndLeavesTheOldFile) {
    if (*VARNELLE_TEST_PRELOAD) {
        GTEST_SKIP() << "the sanitizer's runtime, preloaded before the shim, has operator new";
    }
    ScratchDir dir;
    tool::writeFile(dir / "a.webm", "old");
    tool::RunOptions run = tool::withShim(GetParam().shim);
    run.timeoutSeconds = 20; // a lost shortage hangs the run
    const tool::Result r = tool::capture({"-o", dir / "a.webm", "--size", "64", "--to", "40"}, run);
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
    EXPECT_EQ(r.errors, "varnelle-capture: out of memory for 64x64 frames (is the address space "
                        "limited? see ulimit -v)\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.webm"});
    EXPECT_EQ(tool::readFile(dir / "a.webm"), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Coding, WebmShortage,
    ::testing::Values(ShortageCase{"OnEncoderThreads",
                                   {{"VARNELLE_SHIM_NO_MEMORY_AFTER_CODING", "1"}}},
                      ShortageCase{"OnTheWritersThread",
                                   {{"VARNELLE_SHIM_NO_MEMORY_AFTER_CODING", "1"},
                                    {"VARNELLE_SHIM_THREADS", "0"}}}),
    testkit::caseName);

// A WebM file's head is finished last, so it cannot be a pipe or a device:
// said before any frame (a pipe with no reader too, whose open would wait
// for one), and nothing is left.
TEST(WebmFile, APipeOrADeviceIsRefused) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo.webm").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "null.webm").c_str()), 0);
    for (const char* name : {"fifo.webm", "null.webm"}) {
        SCOPED_TRACE(name);
        tool::RunOptions run;
        run.timeoutSeconds = 20;
        const tool::Result r = tool::capture({"-o", dir / name, "--size", "16", "--to", "3"}, run);
        EXPECT_TRUE(r.exited(1)) << "status " << r.status << ": " << r.errors;
        EXPECT_EQ(r.errors, "varnelle-capture: cannot write " + dir / name +
                                ": a WebM file is finished at its start, so it must be a file, "
                                "not a pipe or a device\n");
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"fifo.webm", "null.webm"}));
}

} // namespace
