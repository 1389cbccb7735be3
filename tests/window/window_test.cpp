// window_test.cpp - the real varnelle in a real X display with software GL
#include "float_bits.h"
#include "harness.h"
#include "scene_reference.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib defines macros such as None.
#include "x_window.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace {

using harness::Options;
using harness::Program;
using harness::Record;
using harness::VirtualDisplay;

constexpr int kWaitMs = 30000; // generous: CI machines may have two slow cores
const char* const kTitle = "Varnelle";

// A private display, and a client connection to it for the test's own use.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
        x = std::make_unique<xwin::Connection>(display.name());
        ASSERT_TRUE(x->ok()) << "cannot connect to " << display.name();
    }

    // The program's window, once it is mapped.
    Window windowOf(Program& program) {
        const Window w = xwin::waitForWindow(x->get(), kTitle, kWaitMs);
        EXPECT_NE(w, 0u) << "no window titled \"" << kTitle << "\"; stderr: " << program.errors();
        return w;
    }

    static bool exitedWith(std::optional<int> status, int code) {
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
    }

    VirtualDisplay display;
    std::unique_ptr<xwin::Connection> x;
};

TEST_F(WindowTest, OpensItsWindowKeepsRunningAndQuitsOnEscape) {
    Program program(display, Options{});
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(program.waitForRecord([](const Record& r) { return r.lastStep() >= 10; }, kWaitMs));
    EXPECT_TRUE(program.running());

    xwin::sendKey(x->get(), w, "Escape");
    const auto status = program.waitForExit(kWaitMs);
    EXPECT_TRUE(exitedWith(status, 0)) << "status " << status.value_or(-1);
    const Record r = program.record();
    EXPECT_NE(r.findMark("key", {"27"}), nullptr) << "the keyboard routine never saw Escape";
    EXPECT_TRUE(r.exitHooksRan);
}

// ---- The window -----------------------------------------------------------

TEST_F(WindowTest, IsTitledPlacedAndSizedWithADoubleBufferedRgbaDepthVisual) {
    Program program(display, Options{});
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(xwin::windowName(x->get(), w), "Varnelle");
    const xwin::Geometry g = xwin::geometry(x->get(), w);
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.y, 100);
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 640);
    const xwin::VisualFacts v = xwin::visualFacts(x->get(), w);
    EXPECT_TRUE(v.rgba);
    EXPECT_TRUE(v.doubleBuffer);
    EXPECT_GT(v.depthBits, 0);
}

TEST_F(WindowTest, StartsUpInOrderWithOnlyItsOwnCallbacks) {
    Options options;
    options.exitAfterSteps = 1;
    Program program(display, options);
    ASSERT_TRUE(exitedWith(program.waitForExit(kWaitMs), 0)) << program.errors();
    const std::vector<std::string> expected = {
        "glutInit",
        "glutInitDisplayMode 18", // GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH
        "glutInitWindowPosition 100 100",
        "glutInitWindowSize 640 640",
        "glutCreateWindow Varnelle",
        "glEnable 2929", // GL_DEPTH_TEST
        "glutDisplayFunc",
        "glutIdleFunc",
        "glutKeyboardFunc",
        "glutMainLoop",
    };
    // No reshape, mouse, timer or menu callback, and no redisplay request.
    EXPECT_EQ(program.record().calls, expected);
}

// ---- What it shows ---------------------------------------------------------

struct Rgb8 {
    int r, g, b;
};

// The faces' normal colours as 8-bit channels, within one step of rounding.
const Rgb8 kFront = {51, 179, 153};
const Rgb8 kTopBottom = {0, 255, 255};
const Rgb8 kLeft = {255, 128, 0};
const Rgb8 kRight = {128, 179, 77};
const Rgb8 kBack = {255, 255, 255};

bool near(const std::uint8_t* p, Rgb8 c) {
    return std::abs(p[0] - c.r) <= 1 && std::abs(p[1] - c.g) <= 1 && std::abs(p[2] - c.b) <= 1;
}

long countPixels(const xwin::Image& image, Rgb8 c) {
    long n = 0;
    for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        n += near(&image.rgb[i], c);
    }
    return n;
}

bool allBlack(const xwin::Image& image) {
    return !image.rgb.empty() &&
           std::all_of(image.rgb.begin(), image.rgb.end(), [](std::uint8_t b) { return b == 0; });
}

bool hasRepaint(const Record& r) {
    return std::any_of(r.frames.begin(), r.frames.end(),
                       [](const harness::Frame& f) { return f.source == "repaint"; });
}

// The program is never stepped: the picture stays at the starting scene, and
// only the window library's repaints draw it.
Options frozenAtStart() {
    Options options;
    options.freezeAfterSteps = 0;
    return options;
}

TEST_F(WindowTest, StartingSceneShowsFlatFacesInTheirColours) {
    Program program(display, frozenAtStart());
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(program.waitForRecord(hasRepaint, kWaitMs));

    // The recorder writes a frame's line once the server has its picture.
    const xwin::Image image = xwin::grab(x->get(), w);
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 640);
    EXPECT_GT(countPixels(image, kFront), 10000);
    EXPECT_GT(countPixels(image, kTopBottom), 100);
    EXPECT_GT(countPixels(image, kLeft), 100);
    EXPECT_GT(countPixels(image, kRight), 100);
    // Unlit, unblended flat faces: every pixel is black or a normal face colour.
    long other = 0;
    for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
        const std::uint8_t* p = &image.rgb[i];
        const bool known = (p[0] == 0 && p[1] == 0 && p[2] == 0) || near(p, kFront) ||
                           near(p, kTopBottom) || near(p, kLeft) || near(p, kRight) ||
                           near(p, kBack);
        other += !known;
    }
    EXPECT_EQ(other, 0);
}

std::vector<float> numbers(const std::string& dumpLine) {
    std::istringstream in(dumpLine);
    std::string name;
    in >> name;
    std::vector<float> out;
    for (float f; in >> f;) {
        out.push_back(f);
    }
    return out;
}

TEST_F(WindowTest, FirstFrameDrawsTheReferenceSceneExactly) {
    Options options = frozenAtStart();
    options.dumpStep = 0;
    Program program(display, options);
    ASSERT_TRUE(program.waitForRecord(hasRepaint, kWaitMs));
    const std::vector<std::string> dump = program.record().dump;
    // The frame's five view calls, 37 calls a cube, and nothing else.
    ASSERT_EQ(dump.size(), 5u + 100 * 37);

    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(::testing::Message() << "cube " << i);
        const SceneRow& r = kStartScene[i];
        const float s = bitsFloat(r.size);
        const float x = bitsFloat(r.position[0]);
        const float y = bitsFloat(r.position[1]);
        const float z = bitsFloat(r.position[2]);
        const std::size_t first = 5 + std::size_t(i) * 37;
        // The turn's pivot: the centre of the front face.
        ASSERT_EQ(dump[first + 1].rfind("glTranslatef", 0), 0u);
        EXPECT_EQ(numbers(dump[first + 1]), (std::vector<float>{x + s / 2, y + s / 2, z}));
        // Every vertex is a corner of the cube, and all eight corners are used.
        std::set<std::vector<float>> corners;
        for (std::size_t k = first; k < first + 37; ++k) {
            if (dump[k].rfind("glVertex3f", 0) != 0) {
                continue;
            }
            const std::vector<float> v = numbers(dump[k]);
            ASSERT_EQ(v.size(), 3u);
            EXPECT_TRUE(v[0] == x || v[0] == x + s) << dump[k];
            EXPECT_TRUE(v[1] == y || v[1] == y + s) << dump[k];
            EXPECT_TRUE(v[2] == z || v[2] == z - s) << dump[k];
            corners.insert(v);
        }
        EXPECT_EQ(corners.size(), 8u);
    }
}

// Cubes drawn after `step` steps, from the independent model of the run.
int expectedCubes(long step) {
    int cubes = 100;
    for (const VisibleRow& row : kVisible) {
        if (row.step <= step) {
            cubes = row.cubes;
        }
    }
    return cubes;
}

TEST_F(WindowTest, SceneEmptiesInStep1040ThenStaysBlackAndOpen) {
    Program program(display, Options{});
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(
        program.waitForRecord([](const Record& r) { return r.lastStep() >= 1045; }, kWaitMs));

    // Every frame draws exactly the cubes that the model says are left.
    const Record r = program.record();
    for (const harness::Frame& f : r.frames) {
        ASSERT_EQ(f.cubes, expectedCubes(f.step)) << "frame " << f.index << ", step " << f.step;
        ASSERT_EQ(f.vertices, 24 * f.cubes) << "frame " << f.index;
    }
    const auto after = [&](long step) {
        return *std::find_if(r.frames.begin(), r.frames.end(),
                             [step](const harness::Frame& f) { return f.step == step; });
    };
    EXPECT_GT(after(1039).cubes, 0);
    EXPECT_EQ(after(1040).cubes, 0);

    EXPECT_TRUE(allBlack(xwin::grab(x->get(), w)));
    // Still presenting frames, with the window open.
    const std::size_t seen = program.record().frames.size();
    EXPECT_TRUE(program.waitForRecord(
        [seen](const Record& later) { return later.frames.size() >= seen + 20; }, kWaitMs));
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(xwin::isViewable(x->get(), w));
    EXPECT_TRUE(allBlack(xwin::grab(x->get(), w)));

    // Escape still quits.
    xwin::sendKey(x->get(), w, "Escape");
    EXPECT_TRUE(exitedWith(program.waitForExit(kWaitMs), 0));
}

// The idle frames of a run, as (step, hash) pairs.
std::vector<std::pair<long, std::string>> idleFrames(const Record& r) {
    std::vector<std::pair<long, std::string>> out;
    for (const harness::Frame& f : r.frames) {
        if (f.source == "idle") {
            out.emplace_back(f.step, f.hash);
        }
    }
    return out;
}

void expectSameFrames(const Record& a, const Record& b, long steps) {
    const auto fa = idleFrames(a);
    const auto fb = idleFrames(b);
    ASSERT_EQ(fa.size(), std::size_t(steps));
    ASSERT_EQ(fb.size(), std::size_t(steps));
    for (long i = 0; i < steps; ++i) {
        ASSERT_EQ(fa[i], fb[i]) << "first difference in the frame after step " << i + 1;
    }
}

TEST_F(WindowTest, TwoRunsDrawIdenticalFrames) {
    Options options;
    options.exitAfterSteps = 1100;
    Record records[2];
    for (Record& record : records) {
        Program program(display, options);
        ASSERT_TRUE(exitedWith(program.waitForExit(kWaitMs * 2), 0)) << program.errors();
        record = program.record();
        EXPECT_TRUE(record.exitHooksRan);
    }
    expectSameFrames(records[0], records[1], 1100);
}

// ---- Input and the window system ---------------------------------------------

TEST_F(WindowTest, ExposureRepaintsWithoutAdvancingTheScene) {
    Program program(display, Options{});
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(program.waitForRecord([](const Record& r) { return r.lastStep() >= 20; }, kWaitMs));
    const std::size_t before = program.record().frames.size();

    XUnmapWindow(x->get(), w);
    XSync(x->get(), False);
    XMapWindow(x->get(), w);
    XSync(x->get(), False);

    ASSERT_TRUE(program.waitForRecord(
        [before](const Record& r) {
            for (std::size_t i = before; i + 1 < r.frames.size(); ++i) {
                if (r.frames[i].source == "repaint") {
                    return true;
                }
            }
            return false;
        },
        kWaitMs));
    const Record r = program.record();
    for (std::size_t i = before; i + 1 < r.frames.size(); ++i) {
        const harness::Frame& f = r.frames[i];
        if (f.source != "repaint") {
            continue;
        }
        // The same scene as the frame before it, and the next step follows on.
        const harness::Frame& previous = r.frames[i - 1];
        EXPECT_EQ(f.step, previous.step);
        EXPECT_EQ(f.hash, previous.hash);
        EXPECT_EQ(r.frames[i + 1].step, f.step + 1);
        break;
    }
}

// Leftmost and rightmost drawn columns of each row, -1 where the row is black.
std::vector<std::pair<int, int>> rowExtents(const xwin::Image& image) {
    std::vector<std::pair<int, int>> rows(image.height, {-1, -1});
    for (int y = 0; y < image.height; ++y) {
        for (int col = 0; col < image.width; ++col) {
            const std::uint8_t* p = &image.rgb[(std::size_t(y) * image.width + col) * 3];
            if (p[0] || p[1] || p[2]) {
                if (rows[y].first < 0) {
                    rows[y].first = col;
                }
                rows[y].second = col;
            }
        }
    }
    return rows;
}

TEST_F(WindowTest, ResizedWindowStretchesThePicture) {
    Program program(display, frozenAtStart());
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(program.waitForRecord(hasRepaint, kWaitMs)) << "no first repaint";
    const xwin::Image wide = xwin::grab(x->get(), w);
    ASSERT_EQ(wide.width, 640);

    xwin::watchStructure(x->get(), w);
    XResizeWindow(x->get(), w, 320, 640);
    XSync(x->get(), False);
    ASSERT_TRUE(xwin::waitForConfigure(x->get(), w, 320, 640, kWaitMs))
        << "no ConfigureNotify of 320x640";
    // The window library sets the new viewport when it handles the resize; only
    // a frame drawn after that shows the squeezed picture.
    ASSERT_TRUE(program.waitForRecord(
        [](const Record& r) {
            const harness::Mark* m = r.findMark("viewport", {"0", "0", "320", "640"});
            return m && r.presentedAfter(*m);
        },
        kWaitMs))
        << "no frame presented after the viewport became 320x640";
    const xwin::Image narrow = xwin::grab(x->get(), w);
    ASSERT_EQ(narrow.width, 320);
    ASSERT_EQ(narrow.height, 640);

    // Each row keeps its height and is halved in width: the viewport follows
    // the window.
    const auto a = rowExtents(wide);
    const auto b = rowExtents(narrow);
    int drawnRows = 0;
    for (int y = 0; y < 640; ++y) {
        ASSERT_EQ(a[y].first < 0, b[y].first < 0) << "row " << y;
        if (a[y].first < 0) {
            continue;
        }
        ++drawnRows;
        EXPECT_NEAR(b[y].first, a[y].first / 2.0, 1.5) << "row " << y;
        EXPECT_NEAR(b[y].second, a[y].second / 2.0, 1.5) << "row " << y;
    }
    EXPECT_GT(drawnRows, 300);
}

TEST_F(WindowTest, MouseClicksAndMotionChangeNothing) {
    constexpr long kSteps = 400;
    constexpr long kEvery = 20; // steps between two bursts of mouse events
    Options options;
    options.exitAfterSteps = kSteps;
    Record quiet;
    {
        Program program(display, options);
        ASSERT_TRUE(exitedWith(program.waitForExit(kWaitMs), 0)) << program.errors();
        quiet = program.record();
    }
    // The program stops itself every kEvery steps; each burst reaches it while
    // it is stopped, so the bursts fall between known steps whatever the load.
    options.pauseEvery = kEvery;
    Program program(display, options);
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    long bursts = 0;
    for (; bursts < kSteps / kEvery - 1; ++bursts) {
        ASSERT_TRUE(program.waitForStop(kWaitMs))
            << "no pause after step " << (bursts + 1) * kEvery;
        for (int i = 0; i < 10; ++i) {
            const int n = int(bursts) * 10 + i;
            xwin::sendMotion(x->get(), w, 10 + 3 * n % 600, 20 + 7 * n % 600);
            xwin::sendClick(x->get(), w, 320, 320, 1 + n % 3);
        }
        XSync(x->get(), False);
        program.resume();
    }
    ASSERT_TRUE(exitedWith(program.waitForExit(kWaitMs), 0)) << program.errors();
    EXPECT_EQ(bursts, kSteps / kEvery - 1);
    expectSameFrames(quiet, program.record(), kSteps);
}

TEST_F(WindowTest, CloseRequestEndsWithStatusZeroThroughTheExitHooks) {
    Program program(display, Options{});
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(program.waitForRecord([](const Record& r) { return r.lastStep() >= 5; }, kWaitMs));
    xwin::sendDeleteWindow(x->get(), w);
    EXPECT_TRUE(exitedWith(program.waitForExit(kWaitMs), 0));
    EXPECT_TRUE(program.record().exitHooksRan);
}

TEST_F(WindowTest, NormalRunPrintsNothing) {
    Options options;
    options.record = false; // the program alone
    Program program(display, options);
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    // Without the recorder, frames are counted on the screen: let it present a
    // few different pictures before it is stopped.
    std::vector<std::uint8_t> last;
    int pictures = 0;
    ASSERT_TRUE(harness::pollUntil(
        [&] {
            xwin::Image now = xwin::grab(x->get(), w);
            if (now.rgb != last) {
                ++pictures;
                last = std::move(now.rgb);
            }
            return pictures >= 4;
        },
        kWaitMs))
        << "saw only " << pictures << " different pictures";
    xwin::sendKey(x->get(), w, "Escape");
    EXPECT_TRUE(exitedWith(program.waitForExit(kWaitMs), 0));
    EXPECT_EQ(program.output(), "");
    EXPECT_EQ(program.errors(), "");
}

// ---- The command line ---------------------------------------------------------

TEST_F(WindowTest, WindowLibraryTakesItsOptionsAndTheRestIsIgnored) {
    Options options;
    options.args = {"-geometry", "320x200+50+60", "extra", "-iconic", "--unknown", "42"};
    Program program(display, options);
    const Window w = windowOf(program);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(program.waitForRecord([](const Record& r) { return r.lastStep() >= 10; }, kWaitMs));
    EXPECT_EQ(program.record().argv, (std::vector<std::string>{"extra", "--unknown", "42"}));
    // The program's own position and size are set after the options are taken.
    const xwin::Geometry g = xwin::geometry(x->get(), w);
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 640);
    xwin::sendKey(x->get(), w, "Escape");
    EXPECT_TRUE(exitedWith(program.waitForExit(kWaitMs), 0));
    EXPECT_EQ(program.errors(), "");
}

struct FailingStart {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> display; // "" unsets DISPLAY
    const char* message;                // part of freeglut's own message
};

void PrintTo(const FailingStart& f, std::ostream* os) {
    *os << f.name;
}

class StartWithoutDisplay : public WindowTest,
                            public ::testing::WithParamInterface<FailingStart> {};

TEST_P(StartWithoutDisplay, EndsWithTheLibrarysMessageAndAFailureStatus) {
    const FailingStart& f = GetParam();
    Options options;
    options.record = false;
    options.args = f.args;
    options.display = f.display;
    Program program(display, options);
    const auto status = program.waitForExit(kWaitMs);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal, status " << *status;
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(program.errors().find("freeglut"), std::string::npos) << program.errors();
    EXPECT_NE(program.errors().find(f.message), std::string::npos) << program.errors();
    EXPECT_EQ(program.output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartWithoutDisplay,
    ::testing::Values(
        FailingStart{"display_option_without_value",
                     {"-display"},
                     std::nullopt,
                     "-display parameter must be followed by display name"},
        FailingStart{"no_display_at_all", {}, std::string(), "failed to open display"},
        FailingStart{
            "unreachable_display", {"-display", ":4093"}, std::nullopt, "failed to open display"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
