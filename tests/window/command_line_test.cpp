// command_line_test.cpp - the real varnelle's command line: what the window
// library takes, what is ignored, and starts that cannot succeed
#include "window_fixture.h"

namespace window_test {
namespace {

TEST_F(WindowTest, WindowLibraryTakesItsOptionsAndTheRestIsIgnored) {
    Options options;
    options.args = {"-geometry", "320x200+50+60", "extra", "-iconic", "--unknown", "42"};
    ASSERT_TRUE(start(options));
    ASSERT_TRUE(
        program->waitForRecord([](const Record& r) { return r.lastStep() >= 10; }, WAIT_MS));
    EXPECT_EQ(program->record().argv, (std::vector<std::string>{"extra", "--unknown", "42"}));
    // The program's own position and size are set after the options are taken.
    const xwin::Geometry g = xwin::geometry(x->get(), window);
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 640);
    xwin::sendKey(x->get(), window, "Escape");
    EXPECT_TRUE(exitedWith(program->waitForExit(WAIT_MS), 0));
    EXPECT_EQ(program->errors(), "");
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
    Program run(display, options);
    const auto status = run.waitForExit(WAIT_MS);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal, status " << *status;
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(run.errors().find("freeglut"), std::string::npos) << run.errors();
    EXPECT_NE(run.errors().find(f.message), std::string::npos) << run.errors();
    EXPECT_EQ(run.output(), "");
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
} // namespace window_test
