// command_line_test.cpp - the real varnelle's command line: what the window
// library takes, what is ignored, and starts that cannot succeed
#include "testkit/named_case.h"
#include "testkit/test_env.h"
#include "tests/window/hostile_lines.h"
#include "tests/window/window_fixture.h"

#include <cstdlib>
#include <random>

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

// A command line handed to the real program. Whatever it holds, the program
// ends by an exit status within the time bound, never by a signal; a failure
// says why on stderr, and nothing goes to stdout. A line that starts normally
// runs until the recorder ends it after a few steps.
constexpr int STEPS_IF_STARTED = 10;

// The lines that freeglut refuses.
const std::vector<Refusal> REFUSALS = {
    {"display_option_without_value", "-display parameter must be followed by display name"},
    {"no_display_at_all", "failed to open display"},
    {"unreachable_display", "failed to open display"},
    {"display_that_does_not_exist", "failed to open display"},
};

// Runs one command line and checks how it ended.
void expectEndsCleanly(const VirtualDisplay& display, const HostileLine& line) {
    Options options;
    options.args = line.args;
    options.display = line.display;
    options.exitAfterSteps = STEPS_IF_STARTED;
    Program run(display, options);
    const auto status = run.waitForExit(WAIT_MS);
    ASSERT_TRUE(status) << "still running after " << WAIT_MS << " ms";
    ASSERT_TRUE(WIFEXITED(*status))
        << "ended by signal " << WTERMSIG(*status) << "; stderr " << run.errors();
    const int code = WEXITSTATUS(*status);
    const Refusal* refusal = refusalOf(line, REFUSALS);
    if (refusal) {
        EXPECT_NE(code, 0);
        EXPECT_NE(run.errors().find(refusal->message), std::string::npos) << run.errors();
    }
    if (code != 0) {
        EXPECT_NE(run.errors(), "") << "failed with status " << code << " without saying why";
    } else {
        EXPECT_TRUE(run.record().exitHooksRan);
    }
    EXPECT_EQ(run.output(), "");
}

class HostileCommandLine : public WindowTest, public ::testing::WithParamInterface<HostileLine> {};

TEST_P(HostileCommandLine, EndsByAnExitStatusAndSaysWhy) {
    expectEndsCleanly(display, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileCommandLine, ::testing::ValuesIn(hostileLines()),
                         testkit::caseName);

// Random lines from the same pieces: a few dozen a run from a seed that a
// failure prints, VARNELLE_FUZZ_SEED to repeat one.
TEST_F(WindowTest, RandomCommandLinesEndByAnExitStatus) {
    const unsigned seed = fuzzSeed();
    SCOPED_TRACE(::testing::Message() << "VARNELLE_FUZZ_SEED=" << seed);
    std::mt19937 random(seed);
    constexpr int LINES = 30;
    for (int line = 0; line < LINES; ++line) {
        const std::vector<std::string> args = randomLine(random);
        SCOPED_TRACE("line " + std::to_string(line) + ":" + shown(args));
        expectEndsCleanly(display, HostileLine{"random", args, std::nullopt});
        if (HasFatalFailure()) {
            return;
        }
    }
}

} // namespace
} // namespace window_test
