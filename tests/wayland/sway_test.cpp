// sway_test.cpp - the real program in a Wayland session: sway headless, through its Xwayland
#include "testkit/capture_tool.h"
#include "testkit/named_case.h"
#include "testkit/picture.h"
#include "testkit/poll_until.h"
#include "tests/window/window_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace window_test {
namespace {

constexpr int OUTPUT_WIDTH = 1280, OUTPUT_HEIGHT = 720; // sway's headless output

class SwayTest : public WindowTest {
  protected:
    SwayTest() : WindowTest(harness::Server::Sway) {}

    // Starts the program and waits until sway has the window in its tree and
    // has placed it on the output: the X window comes first, and sway's
    // commands and its own placement follow a moment later.
    ::testing::AssertionResult startInSway(const Options& options = {}) {
        if (auto started = start(options); !started) {
            return started;
        }
        testkit::ScratchDir dir;
        const bool placed = pollUntil(
            [&] {
                const xwin::Geometry g = xwin::geometry(x->get(), window);
                return display.runClient({"swaymsg", "-t", "get_tree"}, dir / "tree.json") &&
                       testkit::readFile(dir / "tree.json").find("\"name\": \"Varnelle\"") !=
                           std::string::npos &&
                       g.x >= 0 && g.y >= 0 && g.x + g.width <= OUTPUT_WIDTH &&
                       g.y + g.height <= OUTPUT_HEIGHT;
            },
            WAIT_MS, 50);
        if (!placed) {
            return ::testing::AssertionFailure() << "sway never placed the window on its output";
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(SwayTest, WindowFloatsTitledAtItsOwnSizeAndFramesKeepComing) {
    // Floating, it lies wholly on the output, where sway places it (not at
    // the program's 100, 100).
    ASSERT_TRUE(startInSway());
    EXPECT_EQ(xwin::windowName(x->get(), window), TITLE);
    const xwin::Geometry g = xwin::geometry(x->get(), window);
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 640);
    ASSERT_TRUE(
        program->waitForRecord([](const Record& r) { return r.frames.size() >= 10; }, WAIT_MS));
    const std::size_t seen = program->record().frames.size();
    EXPECT_TRUE(program->waitForRecord(
        [&](const Record& r) { return r.frames.size() >= seen + 10; }, WAIT_MS))
        << "frames stopped coming";
}

// The frame held after the step, as the compositor shows it on its output,
// is the capture tool's still of that step, pixel for pixel.
TEST_F(SwayTest, ScreenshotOfAHeldFrameIsTheCapturesStill) {
    constexpr long STEP = 520;
    Options options;
    options.freezeAfterSteps = STEP;
    ASSERT_TRUE(startInSway(options));
    const std::string frozen = std::to_string(STEP);
    ASSERT_TRUE(program->waitForRecord([](const Record& r) { return r.heldAt(STEP); }, WAIT_MS))
        << "the program never stopped at step " << STEP;
    const xwin::Geometry g = xwin::geometry(x->get(), window);

    testkit::ScratchDir dir;
    const std::string region = std::to_string(g.x) + "," + std::to_string(g.y) + " " +
                               std::to_string(g.width) + "x" + std::to_string(g.height);
    // The compositor draws a frame once the client's buffer has come: it may
    // take a moment after the recorder has seen the frame presented.
    testkit::Picture shot;
    testkit::Picture still;
    std::string error;
    const tool::Result r = tool::capture({"-o", dir / "still.png", "--step", frozen});
    ASSERT_TRUE(r.exited(0)) << r.errors;
    ASSERT_TRUE(testkit::readPng(dir / "still.png", still, error)) << error;
    bool same = false;
    for (int attempt = 0; attempt < 20 && !same; ++attempt) {
        ASSERT_TRUE(display.runClient({"grim", "-g", region, dir / "shot.png"})) << display.log();
        ASSERT_TRUE(testkit::readPng(dir / "shot.png", shot, error)) << error;
        same = shot.width == still.width && shot.height == still.height && shot.rgb == still.rgb;
        if (!same) {
            usleep(100 * 1000);
        }
    }
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 640);
    EXPECT_EQ(testkit::differingPixels(shot, still), 0)
        << "pixels of the screenshot at " << region << " unlike the capture's";
}

// How a sway user ends it: Escape typed through the compositor's virtual
// keyboard, or the compositor's kill, which closes the window as a window
// manager does.
struct WaylandQuit : testkit::NamedCase {
    std::vector<std::string> argv;
};

class SwayQuit : public SwayTest, public ::testing::WithParamInterface<WaylandQuit> {};

TEST_P(SwayQuit, EndsWithStatusZeroThroughTheExitHooks) {
    ASSERT_TRUE(startInSway());
    // A key typed the moment the window appears can be lost while sway hands
    // it the keyboard; wtype's -s pauses first.
    ASSERT_TRUE(display.runClient(GetParam().argv)) << display.log();
    EXPECT_TRUE(exitedWith(program->waitForExit(WAIT_MS), 0)) << program->errors();
    EXPECT_TRUE(program->record().exitHooksRan);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SwayQuit,
    ::testing::Values(WaylandQuit{"EscapeTyped", {"wtype", "-s", "300", "-k", "Escape"}},
                      WaylandQuit{"CompositorKill", {"swaymsg", "[title=\"^Varnelle$\"] kill"}}),
    testkit::caseName);

} // namespace
} // namespace window_test
