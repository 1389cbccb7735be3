// window_match_test.cpp - the capture tool's frames against the real window's
#include "testkit/capture_tool.h"
#include "testkit/picture.h"
#include "testkit/window_harness.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib defines macros such as None.
#include "testkit/x_window.h"

namespace {

constexpr int WAIT_MS = 30000;

class CaptureMatchesWindow : public ::testing::TestWithParam<long> {};

// The real program, frozen after the step, on a private display; its window
// grabbed once the recorder has seen it stop stepping.
TEST_P(CaptureMatchesWindow, AtStep) {
    const long step = GetParam();
    harness::VirtualDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    xwin::Connection x(display.name());
    ASSERT_TRUE(x.ok());
    harness::Options options;
    options.freezeAfterSteps = step;
    harness::Program program(display, options);
    const Window w = xwin::waitForWindow(x.get(), "Varnelle", WAIT_MS);
    ASSERT_NE(w, 0u) << program.errors();
    const std::string frozen = std::to_string(step);
    ASSERT_TRUE(
        program.waitForRecord([&](const harness::Record& r) { return r.heldAt(step); }, WAIT_MS))
        << "the program never stopped at step " << step;
    const xwin::Image window = xwin::grab(x.get(), w);
    ASSERT_EQ(window.width, 640);
    ASSERT_EQ(window.height, 640);

    testkit::ScratchDir dir;
    const tool::Result r = tool::capture({"-o", dir / "frame.png", "--step", frozen});
    ASSERT_TRUE(r.exited(0)) << r.errors;
    testkit::Picture picture;
    std::string error;
    ASSERT_TRUE(testkit::readPng(dir / "frame.png", picture, error)) << error;
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 640);

    const long differing = testkit::differingPixels(window, picture);
    RecordProperty("differing_pixels", std::to_string(differing));
    std::printf("step %ld: %ld of 409600 pixels differ from the window\n", step, differing);
    EXPECT_LE(differing, 640 * 640 / 1000) << "more than 0.1% of the pixels differ";
}

// The start, cubes in flight with eight spinning, the last cube, the empty scene.
INSTANTIATE_TEST_SUITE_P(Steps, CaptureMatchesWindow, ::testing::Values(0, 300, 520, 1039, 1040));

} // namespace
