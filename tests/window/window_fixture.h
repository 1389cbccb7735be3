// window_fixture.h - what the window tests share: a private display with the
// program started on it, and helpers for its pictures and frames
#pragma once

#include "testkit/exit_status.h"
#include "testkit/window_harness.h"
#include "tests/data/scene_reference.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib defines macros such as None.
#include "testkit/x_window.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace window_test {

using testkit::exitedWith;

using harness::Options;
using harness::Program;
using harness::Record;
using harness::VirtualDisplay;

constexpr int WAIT_MS = 30000; // generous: CI machines may have two slow cores
constexpr const char* TITLE = "Varnelle";

// The two ways a user ends the program.
enum class Quit {
    Escape,             // the key, to the window
    WindowManagerClose, // WM_DELETE_WINDOW, as a window manager sends it
};

// What the window tests of this build and those of the Windows build under
// wine share: a client connection to a display for the test's own use, and
// a program started on it with its window.
class ProgramTest : public ::testing::Test {
  protected:
    // Connects to `on`: ASSERT_TRUE(connect(display)).
    ::testing::AssertionResult connect(const VirtualDisplay& on);
    // Starts a program on `on` and waits up to `waitMs` for its window.
    ::testing::AssertionResult startOn(const VirtualDisplay& on, const Options& options,
                                       int waitMs);
    // Sends the quit event to the window and waits up to `waitMs` for the
    // process to end.
    std::optional<int> quitBy(Quit how, int waitMs);

    std::unique_ptr<xwin::Connection> x;
    std::unique_ptr<Program> program;
    Window window = 0;
};

// A private display, and the real program once start() has run it.
class WindowTest : public ProgramTest {
  protected:
    explicit WindowTest(harness::Server server = harness::Server::Xvfb) : display(server) {}
    void SetUp() override;
    // The program and the connection go before the display they are on.
    void TearDown() override {
        program.reset();
        x.reset();
    }

    // Starts the real program and waits for its window: ASSERT_TRUE(start()).
    ::testing::AssertionResult start(const Options& options = {}) {
        return startOn(display, options, WAIT_MS);
    }
    std::optional<int> quitBy(Quit how) { return ProgramTest::quitBy(how, WAIT_MS); }

    VirtualDisplay display;
};

// ---- Pictures ---------------------------------------------------------------

struct Rgb8 {
    int r, g, b;
};

// The faces' normal colours as 8-bit channels, within one step of rounding.
constexpr Rgb8 FRONT = {51, 179, 153};
constexpr Rgb8 TOP_BOTTOM = {0, 255, 255};
constexpr Rgb8 LEFT = {255, 128, 0};
constexpr Rgb8 RIGHT = {128, 179, 77};
constexpr Rgb8 BACK = {255, 255, 255};

bool near(const std::uint8_t* p, Rgb8 c);
long countPixels(const xwin::Image& image, Rgb8 c);
bool allBlack(const xwin::Image& image);
// Leftmost and rightmost drawn columns of each row, -1 where the row is black.
std::vector<std::pair<int, int>> rowExtents(const xwin::Image& image);

// ---- Frames -----------------------------------------------------------------

bool hasRepaint(const Record& r);
// The program is never stepped: the picture stays at the starting scene, and
// only the window library's repaints draw it.
Options frozenAtStart();
// Both runs drew `steps` idle frames, the same ones.
void expectSameFrames(const Record& a, const Record& b, long steps);
// Cubes drawn after `step` steps, from the independent model of the run.
int expectedCubes(long step);
// The numbers of one dumped call line ("glVertex3f 0.1 0.2 0.3").
std::vector<float> numbers(const std::string& dumpLine);

} // namespace window_test
