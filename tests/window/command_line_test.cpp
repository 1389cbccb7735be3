// command_line_test.cpp - the real varnelle's command line: what the window
// library takes, what is ignored, and starts that cannot succeed
#include "test_env.h"
#include "window_fixture.h"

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
// says why on stderr (freeglut rejects some lines itself, with status 1), and
// nothing goes to stdout. A line that starts normally runs until the recorder
// ends it after a few steps.
struct CommandLine {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> display; // "" unsets DISPLAY
    const char* message = nullptr;      // part of freeglut's message, where it is known
    bool refused = false;               // freeglut must refuse it
};

void PrintTo(const CommandLine& c, std::ostream* os) {
    *os << c.name;
}

constexpr int STEPS_IF_STARTED = 10;

// Runs one command line and checks how it ended.
void expectEndsCleanly(const VirtualDisplay& display, const CommandLine& c) {
    Options options;
    options.args = c.args;
    options.display = c.display;
    options.exitAfterSteps = STEPS_IF_STARTED;
    Program run(display, options);
    const auto status = run.waitForExit(WAIT_MS);
    ASSERT_TRUE(status) << "still running after " << WAIT_MS << " ms";
    ASSERT_TRUE(WIFEXITED(*status))
        << "ended by signal " << WTERMSIG(*status) << "; stderr " << run.errors();
    const int code = WEXITSTATUS(*status);
    if (c.refused) {
        EXPECT_NE(code, 0);
    }
    if (code != 0) {
        EXPECT_NE(run.errors(), "") << "failed with status " << code << " without saying why";
    } else {
        EXPECT_TRUE(run.record().exitHooksRan);
    }
    if (c.message) {
        EXPECT_NE(run.errors().find(c.message), std::string::npos) << run.errors();
    }
    EXPECT_EQ(run.output(), "");
}

class HostileCommandLine : public WindowTest, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(HostileCommandLine, EndsByAnExitStatusAndSaysWhy) {
    expectEndsCleanly(display, GetParam());
}

std::vector<std::string> many(std::size_t n, const std::string& arg) {
    return std::vector<std::string>(n, arg);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCommandLine,
    ::testing::Values(
        CommandLine{"display_option_without_value",
                    {"-display"},
                    std::nullopt,
                    "-display parameter must be followed by display name",
                    true},
        CommandLine{"no_display_at_all", {}, std::string(), "failed to open display", true},
        CommandLine{"unreachable_display",
                    {"-display", ":4093"},
                    std::nullopt,
                    "failed to open display",
                    true},
        CommandLine{"display_that_does_not_exist",
                    {},
                    std::string("nowhere.invalid:7"),
                    "failed to open display",
                    true},
        CommandLine{"geometry_without_value", {"-geometry"}, std::nullopt},
        CommandLine{"geometry_0x0", {"-geometry", "0x0"}, std::nullopt},
        CommandLine{"geometry_absurd", {"-geometry", "99999x99999+99999+99999"}, std::nullopt},
        CommandLine{"geometry_negative", {"-geometry", "-5-5"}, std::nullopt},
        CommandLine{"geometry_abc", {"-geometry", "abc"}, std::nullopt},
        CommandLine{"geometry_empty", {"-geometry", ""}, std::nullopt},
        CommandLine{"argument_of_100000_characters", {std::string(100000, 'x')}, std::nullopt},
        CommandLine{"empty_arguments", {"", "", ""}, std::nullopt},
        CommandLine{"non_utf8_bytes", {"\xff\xfe\xfd", "caf\xe9", "\xc3("}, std::nullopt},
        CommandLine{"ten_thousand_arguments", many(10000, "-x"), std::nullopt},
        CommandLine{"unknown_options", {"--frobnicate", "-zap", "-", "--"}, std::nullopt},
        CommandLine{"sync", {"-sync"}, std::nullopt},
        CommandLine{"direct", {"-direct"}, std::nullopt},
        CommandLine{"indirect", {"-indirect"}, std::nullopt},
        CommandLine{"gldebug", {"-gldebug"}, std::nullopt},
        CommandLine{"iconic", {"-iconic"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Random lines from the same pieces: a few dozen a run from a seed that a
// failure prints, VARNELLE_FUZZ_SEED to repeat one.
TEST_F(WindowTest, RandomCommandLinesEndByAnExitStatus) {
    const unsigned seed = fuzzSeed();
    SCOPED_TRACE(::testing::Message() << "VARNELLE_FUZZ_SEED=" << seed);
    std::mt19937 random(seed);
    const std::vector<std::string> pieces = {"-display",    "-geometry",
                                             "-iconic",     "-direct",
                                             "-indirect",   "-sync",
                                             "-gldebug",    "-gl-version",
                                             ":4093",       "0x0",
                                             "640x640+1+1", "-5-5",
                                             "abc",         "",
                                             "--",          "-",
                                             "\xff\xfe",    std::string(5000, 'a'),
                                             "99999x99999", "%s%n%x",
                                             "-display=:1", "+0+0"};
    constexpr int LINES = 30;
    for (int line = 0; line < LINES; ++line) {
        std::vector<std::string> args;
        const int length = int(random() % 6);
        args.reserve(std::size_t(length));
        for (int i = 0; i < length; ++i) {
            args.push_back(pieces[random() % pieces.size()]);
        }
        std::string shown;
        for (const std::string& a : args) {
            shown += " '" + a.substr(0, 20) + "'";
        }
        SCOPED_TRACE("line " + std::to_string(line) + ":" + shown);
        expectEndsCleanly(display, CommandLine{"random", args, std::nullopt});
        if (HasFatalFailure()) {
            return;
        }
    }
}

} // namespace
} // namespace window_test
