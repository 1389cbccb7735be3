// window_test.cpp - the real varnelle in a real X display with software GL: its window, how it
// quits, and what it shows
#include "testkit/float_bits.h"
#include "testkit/named_case.h"
#include "tests/window/window_fixture.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace window_test {
namespace {

struct QuitCase : testkit::NamedCase {
    Quit how;
    bool throughTheKeyboardRoutine; // the recorder sees the key reach it
};

class QuitsWithStatusZero : public WindowTest, public ::testing::WithParamInterface<QuitCase> {};

// It opens its window and keeps running until quit; then it ends with
// status 0 through the exit hooks.
TEST_P(QuitsWithStatusZero, ThroughTheExitHooks) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(
        program->waitForRecord([](const Record& r) { return r.lastStep() >= 10; }, WAIT_MS));
    EXPECT_TRUE(program->running());

    const auto status = quitBy(GetParam().how);
    EXPECT_TRUE(exitedWith(status, 0)) << "status " << status.value_or(-1);
    const Record r = program->record();
    if (GetParam().throughTheKeyboardRoutine) {
        EXPECT_NE(r.findMark("key", {"27"}), nullptr) << "the keyboard routine never saw Escape";
    }
    EXPECT_TRUE(r.exitHooksRan);
}

INSTANTIATE_TEST_SUITE_P(Events, QuitsWithStatusZero,
                         ::testing::Values(QuitCase{"escape", Quit::Escape, true},
                                           QuitCase{"window_manager_close",
                                                    Quit::WindowManagerClose, false}),
                         testkit::caseName);

// ---- The window -----------------------------------------------------------

TEST_F(WindowTest, IsTitledPlacedAndSizedWithADoubleBufferedRgbaDepthVisual) {
    ASSERT_TRUE(start());
    EXPECT_EQ(xwin::windowName(x->get(), window), "Varnelle");
    const xwin::Geometry g = xwin::geometry(x->get(), window);
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.y, 100);
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 640);
    const xwin::VisualFacts v = xwin::visualFacts(x->get(), window);
    EXPECT_TRUE(v.rgba);
    EXPECT_TRUE(v.doubleBuffer);
    EXPECT_GT(v.depthBits, 0);
}

TEST_F(WindowTest, StartsUpInOrderWithOnlyItsOwnCallbacks) {
    Options options;
    options.exitAfterSteps = 1;
    Program run(display, options);
    ASSERT_TRUE(exitedWith(run.waitForExit(WAIT_MS), 0)) << run.errors();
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
    EXPECT_EQ(run.record().calls, expected);
}

// ---- What it shows ---------------------------------------------------------

TEST_F(WindowTest, StartingSceneShowsFlatFacesInTheirColours) {
    ASSERT_TRUE(start(frozenAtStart()));
    ASSERT_TRUE(program->waitForRecord(hasRepaint, WAIT_MS));

    // The recorder writes a frame's line once the server has its picture.
    const xwin::Image image = xwin::grab(x->get(), window);
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 640);
    EXPECT_GT(countPixels(image, FRONT), 10000);
    EXPECT_GT(countPixels(image, TOP_BOTTOM), 100);
    EXPECT_GT(countPixels(image, LEFT), 100);
    EXPECT_GT(countPixels(image, RIGHT), 100);
    // Unlit, unblended flat faces: every pixel is black or a normal face colour.
    long other = 0;
    for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
        const std::uint8_t* p = &image.rgb[i];
        const bool known = (p[0] == 0 && p[1] == 0 && p[2] == 0) || near(p, FRONT) ||
                           near(p, TOP_BOTTOM) || near(p, LEFT) || near(p, RIGHT) || near(p, BACK);
        other += !known;
    }
    EXPECT_EQ(other, 0);
}

TEST_F(WindowTest, FirstFrameDrawsTheReferenceSceneExactly) {
    Options options = frozenAtStart();
    options.dumpStep = 0;
    Program run(display, options);
    ASSERT_TRUE(run.waitForRecord(hasRepaint, WAIT_MS));
    const std::vector<std::string> dump = run.record().dump;
    // The frame's five view calls, 37 calls a cube, and nothing else.
    ASSERT_EQ(dump.size(), 5u + 100 * 37);

    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(::testing::Message() << "cube " << i);
        const SceneRow& r = START_SCENE[i];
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

TEST_F(WindowTest, SceneEmptiesInStep1040ThenStaysBlackAndOpen) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(
        program->waitForRecord([](const Record& r) { return r.lastStep() >= 1045; }, WAIT_MS));

    // Every frame draws exactly the cubes that the model says are left.
    const Record r = program->record();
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

    EXPECT_TRUE(allBlack(xwin::grab(x->get(), window)));
    // Still presenting frames, with the window open.
    const std::size_t seen = program->record().frames.size();
    EXPECT_TRUE(program->waitForRecord(
        [seen](const Record& later) { return later.frames.size() >= seen + 20; }, WAIT_MS));
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(xwin::isViewable(x->get(), window));
    EXPECT_TRUE(allBlack(xwin::grab(x->get(), window)));

    // Escape still quits.
    xwin::sendKey(x->get(), window, "Escape");
    EXPECT_TRUE(exitedWith(program->waitForExit(WAIT_MS), 0));
}

TEST_F(WindowTest, TwoRunsDrawIdenticalFrames) {
    Options options;
    options.exitAfterSteps = 1100;
    Record records[2];
    for (Record& record : records) {
        Program run(display, options);
        ASSERT_TRUE(exitedWith(run.waitForExit(WAIT_MS * 2), 0)) << run.errors();
        record = run.record();
        EXPECT_TRUE(record.exitHooksRan);
    }
    expectSameFrames(records[0], records[1], 1100);
}

} // namespace
} // namespace window_test
