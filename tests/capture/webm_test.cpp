// webm_test.cpp - the capture's WebM videos, read back as a player reads them:
// libwebm's parser and libvpx's decoder, against the capture's exact frames
#include "testkit/capture_tool.h"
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

// Frame k of `fps` (a fraction) starts at k / fps, to the millisecond.
long long ticksAt(long k, long num, long den) {
    return (2LL * k * 1000 * den + num) / (2LL * num);
}

// The pieces of `frames`: as few as pieces of an eighth of them make, but 30
// frames at least and 120 at most, as even as whole frames make them.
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

// ---- Time ---------------------------------------------------------------------------

// Each frame at k / fps to the millisecond, computed from k so that nothing
// drifts; the duration the run's; at a slow pace a cluster is split where its
// blocks' 16-bit offsets would run out.
struct TimingCase : testkit::NamedCase {
    const char* fps;
    long num, den;
    long to;
    double duration; // ms
};
class WebmTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(WebmTiming, EachFrameAtItsTime) {
    const TimingCase& c = GetParam();
    const Video v = captureVideo(
        {"--size", "24", "--fps", c.fps, "--from", "500", "--to", std::to_string(500 + c.to)});
    ASSERT_TRUE(v.file.parsed);
    ASSERT_EQ(v.file.blocks.size(), std::size_t(c.to + 1));
    for (long k = 0; k <= c.to; ++k) {
        EXPECT_EQ(v.file.blocks[std::size_t(k)].ticks, ticksAt(k, c.num, c.den)) << "frame " << k;
    }
    EXPECT_DOUBLE_EQ(v.file.duration, c.duration);
    EXPECT_EQ(v.frames.size(), std::size_t(c.to + 1));
}

INSTANTIATE_TEST_SUITE_P(Rates, WebmTiming,
                         ::testing::Values(TimingCase{"pal", "25", 25, 1, 30, 1240},
                                           TimingCase{"ntsc", "29.97", 2997, 100, 40,
                                                      41 * 1000 * 100 / 2997.0},
                                           TimingCase{"fastest", "1000", 1000, 1, 30, 31},
                                           // 10 s a frame: clusters of 3 frames at most
                                           TimingCase{"slow", "0.1", 1, 10, 8, 90000}),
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

// Under an address-space limit the video takes fewer pieces at once, or one
// at a time, and writes the same bytes. Each VP9 coder takes about 28 MB and
// 120 bytes a pixel; at 1920x1080 the whole plan on 15 processors needs about
// 6.7 GB.
TEST(Webm, UnderAnAddressSpaceLimitTheSameBytes) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    const std::vector<std::string> args = {"--size", "1920x1080", "--from", "480", "--to", "560"};
    const tool::RunOptions free = tool::withShim({{"VARNELLE_SHIM_PROCESSORS", "15"}});
    const std::string unlimited = captureVideo(args, free).bytes;
    EXPECT_GT(unlimited.size(), 1000u);
    for (const rlim_t kb : {3000000, 1500000}) {
        SCOPED_TRACE(std::to_string(kb) + " KB");
        tool::RunOptions limited = free;
        limited.limits = {{RLIMIT_AS, kb << 10}};
        EXPECT_TRUE(captureVideo(args, limited).bytes == unlimited);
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
