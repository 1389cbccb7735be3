// mutter_test.cpp - the real program under GNOME's compositor, mutter headless, through its
// Xwayland
#include "testkit/poll_until.h"
#include "tests/window/window_fixture.h"

#include <gtest/gtest.h>

namespace window_test {
namespace {

class MutterTest : public WindowTest {
  protected:
    MutterTest() : WindowTest(harness::Server::Mutter) {}
};

// mutter keeps the place the program asks for: its frame's corner at 100,
// 100 (the window's gravity is NorthWest), the 640x640 drawing inside it.
TEST_F(MutterTest, WindowIsTitledPlacedAndSizedAsTheProgramAsks) {
    ASSERT_TRUE(start());
    EXPECT_EQ(xwin::windowName(x->get(), window), TITLE);
    xwin::Geometry g{};
    xwin::FrameExtents frame{};
    EXPECT_TRUE(pollUntil(
        [&] {
            g = xwin::geometry(x->get(), window);
            frame = xwin::frameExtents(x->get(), window);
            return frame.top > 0 && g.x - frame.left == 100 && g.y - frame.top == 100 &&
                   g.width == 640 && g.height == 640;
        },
        WAIT_MS, 50))
        << "drawing at " << g.x << ", " << g.y << ", " << g.width << "x" << g.height
        << " in a frame of " << frame.left << ", " << frame.top << " pixels";
}

// The window manager's close (wmctrl asks mutter, which asks the window)
// ends it with status 0 through the exit hooks.
TEST_F(MutterTest, WindowManagersCloseEndsItThroughTheExitHooks) {
    ASSERT_TRUE(start());
    // wmctrl finds the window once mutter manages it, a moment after it maps.
    ASSERT_TRUE(pollUntil(
        [&] {
            return display.runClient({"wmctrl", "-c", TITLE});
        },
        WAIT_MS, 100))
        << display.log();
    EXPECT_TRUE(exitedWith(program->waitForExit(WAIT_MS), 0)) << program->errors();
    EXPECT_TRUE(program->record().exitHooksRan);
}

} // namespace
} // namespace window_test
