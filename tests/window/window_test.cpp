// window_test.cpp - the real varnelle in a real X display with software GL
#include "harness.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib defines macros such as None.
#include "x_window.h"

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
    EXPECT_TRUE(program.record().exitHooksRan);
}

} // namespace
