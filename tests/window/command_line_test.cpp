// command_line_test.cpp - the real varnelle's command line: its own two options,
// what the window library takes, what is ignored, and starts that cannot succeed
#include "testkit/named_case.h"
#include "testkit/test_env.h"
#include "tests/window/hostile_lines.h"
#include "tests/window/window_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace window_test {
namespace {

TEST_F(WindowTest, WindowLibraryTakesItsOptionsAndTheRestIsIgnored) {
    Options options;
    options.args = {"-geometry", "320x200+50+60", "extra", "-iconic", "--unknown", "42"};
    ASSERT_TRUE(start(options));
    ASSERT_TRUE(
        program->waitForRecord([](const Record& r) { return r.lastStep() >= 10; }, WAIT_MS));
    ASSERT_FALSE(program->record().calls.empty());
    EXPECT_EQ(program->record().calls.front(),
              "glutInit -geometry 320x200+50+60 extra -iconic --unknown 42");
    EXPECT_EQ(program->record().argv, (std::vector<std::string>{"extra", "--unknown", "42"}));
    // The program's own position and size are set after the options are taken.
    const xwin::Geometry g = xwin::geometry(x->get(), window);
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 640);
    xwin::sendKey(x->get(), window, "Escape");
    EXPECT_TRUE(exitedWith(program->waitForExit(WAIT_MS), 0));
    EXPECT_EQ(program->errors(), "");
}

// ---- The program's own options ----------------------------------------------

// The words that the help must hold: the two options, the window library's
// seven, the keys that end the program, and where to read more.
const char* const HELP_HOLDS[] = {
    "Usage: varnelle ",
    "--help",
    "--version",
    "-display",
    "-geometry",
    "-iconic",
    "-direct",
    "-indirect",
    "-sync",
    "-gldebug",
    "Escape",
    "Ctrl+[",
    "Ctrl+3",
    "closing the window",
    "varnelle-capture",
    "man 6 varnelle",
};

struct OwnOptionCase : testkit::NamedCase {
    std::vector<std::string> args;
    bool help; // the help is the answer; else the version
};

// --help and --version are answered on standard output, with status 0 and
// nothing on standard error, with no display at all: the window library is
// never called. Whichever comes first is answered, wherever it stands, but
// as the value of -display or -geometry.
class OwnOption : public WindowTest, public ::testing::WithParamInterface<OwnOptionCase> {};

TEST_P(OwnOption, IsAnsweredWithNoDisplay) {
    Options options;
    options.args = GetParam().args;
    options.display = ""; // unset
    Program run(display, options);
    const auto status = run.waitForExit(WAIT_MS);
    EXPECT_TRUE(exitedWith(status, 0)) << "status " << status.value_or(-1) << "; " << run.errors();
    EXPECT_EQ(run.errors(), "");
    EXPECT_EQ(run.record().calls, std::vector<std::string>{});
    const std::string said = run.output();
    if (!GetParam().help) {
        EXPECT_EQ(said, std::string("varnelle ") + VARNELLE_VERSION + "\n");
        return;
    }
    EXPECT_EQ(said.rfind("Usage: varnelle ", 0), 0u) << said;
    for (const char* words : HELP_HOLDS) {
        EXPECT_NE(said.find(words), std::string::npos) << words;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OwnOption,
    ::testing::Values(
        OwnOptionCase{"help", {"--help"}, true}, OwnOptionCase{"version", {"--version"}, false},
        OwnOptionCase{
            "help_after_window_options", {"-iconic", "-geometry", "320x200", "--help"}, true},
        OwnOptionCase{"help_beside_a_display_never_opened", {"-display", ":4093", "--help"}, true},
        OwnOptionCase{
            "version_among_ignored_arguments", {"extra", "--unknown", "--version", "42"}, false},
        OwnOptionCase{"the_first_of_both", {"--version", "--help"}, false}),
    testkit::caseName);

struct UnwrittenCase : testkit::NamedCase {
    const char* option;
    const char* stdoutTo; // "" closes it
    int error;            // what the write fails with
};

// An answer that cannot be written is an error: status 1, and why on
// standard error.
class UnwrittenAnswer : public WindowTest, public ::testing::WithParamInterface<UnwrittenCase> {};

TEST_P(UnwrittenAnswer, IsAnError) {
    Options options;
    options.args = {GetParam().option};
    options.display = "";
    options.stdoutTo = GetParam().stdoutTo;
    Program run(display, options);
    EXPECT_TRUE(exitedWith(run.waitForExit(WAIT_MS), 1));
    EXPECT_EQ(run.errors(), std::string("varnelle: cannot write standard output: ") +
                                std::strerror(GetParam().error) + "\n");
    EXPECT_EQ(run.record().calls, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnwrittenAnswer,
    ::testing::Values(UnwrittenCase{"help_full", "--help", "/dev/full", ENOSPC},
                      UnwrittenCase{"version_full", "--version", "/dev/full", ENOSPC},
                      UnwrittenCase{"help_closed", "--help", "", EBADF}),
    testkit::caseName);

struct NotOwnCase : testkit::NamedCase {
    std::vector<std::string> args;
    const char* refusal; // the window library's message where it cannot start; else null
};

// What is not exactly one of the program's options, or is an option's value
// or after "--", goes to the window library whole, as every other argument.
class NotOwnOption : public WindowTest, public ::testing::WithParamInterface<NotOwnCase> {};

TEST_P(NotOwnOption, GoesToTheWindowLibrary) {
    Options options;
    options.args = GetParam().args;
    options.exitAfterSteps = 1;
    Program run(display, options);
    const auto status = run.waitForExit(WAIT_MS);
    EXPECT_EQ(run.output(), "");
    const std::vector<std::string> calls = run.record().calls;
    ASSERT_FALSE(calls.empty()) << run.errors();
    std::string given = "glutInit";
    for (const std::string& a : GetParam().args) {
        given += " " + a;
    }
    EXPECT_EQ(calls.front(), given);
    if (GetParam().refusal) {
        EXPECT_TRUE(exitedWith(status, 1));
        EXPECT_NE(run.errors().find(GetParam().refusal), std::string::npos) << run.errors();
    } else {
        EXPECT_TRUE(exitedWith(status, 0)) << run.errors();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NotOwnOption,
    ::testing::Values(
        NotOwnCase{"look_alikes",
                   {"--helpful", "-help", "--help=yes", "--HELP", "--versio", "-h", "-V", "help"},
                   nullptr},
        NotOwnCase{"the_value_of_geometry", {"-geometry", "--help"}, nullptr},
        NotOwnCase{"after_the_end_of_options", {"--", "--help", "--version"}, nullptr},
        NotOwnCase{
            "the_value_of_display", {"-display", "--help"}, "failed to open display '--help'"}),
    testkit::caseName);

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
