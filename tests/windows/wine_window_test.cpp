// wine_window_test.cpp - the Windows build of varnelle under wine, on a private
// Xvfb: its window, what it shows, how it quits, and hostile command lines
#include "testkit/child_process.h"
#include "testkit/named_case.h"
#include "testkit/poll_until.h"
#include "testkit/scratch_dir.h"
#include "tests/window/hostile_lines.h"
#include "tests/window/window_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace window_test {
namespace {

// Wine's own start-up costs seconds; a window within this time has started.
constexpr int WINE_WAIT_MS = 60000;

// "Z:" is wine's drive for the Unix root, so this is the Windows name of a
// Unix path.
std::string windowsPath(const std::string& unixPath) {
    return "Z:" + unixPath;
}

// Runs a program of wine's on the prefix and waits for it. Its output goes
// nowhere: a server it leaves running must not hold the test's output open.
void runQuietly(const std::vector<std::string>& argv) {
    testkit::Command command;
    command.argv = argv;
    command.prepare = [] { setenv("WINEPREFIX", VARNELLE_WINE_PREFIX, 1); };
    testkit::run(command);
}

void wineserver(const char* option) {
    runQuietly({"/usr/lib/wine/wineserver64", option});
}

// The Windows build on one private display for the whole suite, with wine's
// server kept running between the programs: a cold start of wine costs
// seconds, a warm one a fifth of a second. One program runs at a time.
// Wine writes to stderr itself, so only freeglut's and wine's own messages
// are looked for there.
class WineTest : public ProgramTest {
  protected:
    static void SetUpTestSuite() {
        display = new VirtualDisplay;
        if (display->ok()) {
            setenv("DISPLAY", display->name().c_str(), 1);
            // The prefix is made now, not by the first test under its clock;
            // then a server that stays when its last program ends.
            runQuietly({VARNELLE_WINE_RUN, VARNELLE_WINE_PREFIX, "cmd.exe", "/c", "exit"});
            freshSession();
        }
    }

    // Ends every wine process of the prefix and starts a server that stays
    // for half a minute after its last program ends.
    static void freshSession() {
        wineserver("--kill");
        wineserver("--persistent=30");
    }

    static void TearDownTestSuite() {
        wineserver("--kill");
        delete display;
        display = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(connect(*display));
        scratch = std::make_unique<testkit::ScratchDir>("varnelle-wine");
        ASSERT_FALSE(scratch->path().empty());
        marker = *scratch / "exit-marker";
        // Wine's error channel for processes, which says why it refuses a
        // command line; everything else of wine's stays quiet.
        setenv("WINEDEBUG", "-all,err+environ", 1);
        setenv("VARNELLE_EXIT_MARKER", windowsPath(marker).c_str(), 1);
    }

    void TearDown() override {
        // A program still running now is killed, which can leave wine's
        // desktop unusable: the next test gets a fresh one.
        const bool killed = program && program->running();
        program.reset();
        if (killed || ownDisplay) {
            freshSession();
        }
        scratch.reset();
    }

    // Options that start `exe` with `args` through wine.
    static Options underWine(const char* exe, const std::vector<std::string>& args = {}) {
        Options options;
        options.record = false;
        options.program = VARNELLE_WINE_RUN;
        options.args = {VARNELLE_WINE_PREFIX, exe};
        options.args.insert(options.args.end(), args.begin(), args.end());
        return options;
    }

    // Starts `exe` and waits for its window: ASSERT_TRUE(start(...)).
    ::testing::AssertionResult start(const char* exe, const std::vector<std::string>& args = {}) {
        return startOn(*display, underWine(exe, args), WINE_WAIT_MS);
    }

    bool markerWritten() const { return testkit::readFile(marker) == "exit hooks ran\n"; }

    static VirtualDisplay* display;
    std::unique_ptr<testkit::ScratchDir> scratch;
    std::string marker;
    // The program ran with a DISPLAY of its own: the session's desktop may
    // have been made on it, and the next test gets a fresh one.
    bool ownDisplay = false;
};

VirtualDisplay* WineTest::display = nullptr;

bool isTopLevel(Display* d, Window w) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) {
        return false;
    }
    if (children) {
        XFree(children);
    }
    return parent == root;
}

// Most of the picture is black and the rest the four face colours that the
// starting scene shows: the front, tops and bottoms, left and right sides.
bool showsTheScenesColours(const xwin::Image& image) {
    const long front = countPixels(image, FRONT);
    return front > 10000 && countPixels(image, TOP_BOTTOM) > 100 &&
           countPixels(image, LEFT) > 100 && countPixels(image, RIGHT) > 100;
}

// ---- The window and what it shows ------------------------------------------

TEST_F(WineTest, WindowShowsTheSceneThenTurnsBlackAndStaysOpen) {
    ASSERT_TRUE(start(VARNELLE_WINDOWS_PROGRAM));
    const auto shown = std::chrono::steady_clock::now();
    EXPECT_TRUE(isTopLevel(x->get(), window));
    EXPECT_EQ(xwin::windowName(x->get(), window), "Varnelle");
    const xwin::Geometry g = xwin::geometry(x->get(), window);
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 640);

    // Within a second of the window, a picture of the scene in its face colours.
    xwin::Image first;
    const bool coloured = pollUntil(
        [&] {
            first = xwin::grab(x->get(), window);
            return showsTheScenesColours(first);
        },
        1000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - shown);
    EXPECT_TRUE(coloured) << "no picture of the scene within a second of the window; "
                          << countPixels(first, FRONT) << " front pixels in the last";

    // The last cube vanishes after 1040 steps; wine draws them unthrottled.
    EXPECT_TRUE(pollUntil([&] { return allBlack(xwin::grab(x->get(), window)); }, WINE_WAIT_MS))
        << "not black after " << WINE_WAIT_MS << " ms";
    // Still open and still black a moment later.
    usleep(500 * 1000);
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(xwin::isViewable(x->get(), window));
    EXPECT_TRUE(allBlack(xwin::grab(x->get(), window)));

    xwin::sendDeleteWindow(x->get(), window);
    EXPECT_TRUE(exitedWith(program->waitForExit(WINE_WAIT_MS), 0)) << program->errors();
    EXPECT_EQ(program->output(), "");
    RecordProperty("first_scene_ms", int(took.count()));
}

// ---- Quitting -------------------------------------------------------------------

class WineQuits : public WineTest, public ::testing::WithParamInterface<Quit> {};

TEST_P(WineQuits, WithStatusZeroThroughTheExitHooks) {
    ASSERT_TRUE(start(VARNELLE_WINDOWS_EXIT_MARKER));
    ASSERT_TRUE(pollUntil([&] { return showsTheScenesColours(xwin::grab(x->get(), window)); },
                          WINE_WAIT_MS));
    const auto status = quitBy(GetParam(), WINE_WAIT_MS);
    EXPECT_TRUE(exitedWith(status, 0))
        << "status " << status.value_or(-1) << "; stderr " << program->errors();
    EXPECT_TRUE(markerWritten()) << "the exit hooks did not run";
    EXPECT_EQ(program->output(), "");
}

INSTANTIATE_TEST_SUITE_P(Events, WineQuits,
                         ::testing::Values(Quit::Escape, Quit::WindowManagerClose),
                         [](const auto& info) {
                             return std::string(
                                 info.param == Quit::Escape ? "escape" : "window_manager_close");
                         });

// ---- Hostile command lines ------------------------------------------------

// What refuses a line under wine: freeglut for its own options and for a
// display where no window can be made, wine for a command line longer than
// Windows allows (32,767).
const std::vector<Refusal> REFUSALS = {
    {"display_option_without_value", "-display parameter must be followed by display name"},
    {"no_display_at_all", "Failed to create a window"},
    {"display_that_does_not_exist", "Failed to create a window"},
    {"geometry_without_value", "-geometry parameter must be followed by window geometry settings"},
    {"argument_of_100000_characters", "command line too long"},
};

class WineHostileCommandLine : public WineTest,
                               public ::testing::WithParamInterface<HostileLine> {};

// Whatever the line holds, the program either ends by itself with status 1
// and a message, or opens its window and ends with status 0 through its
// exit hooks when the window is closed. Never a crash (wine reports an
// unhandled exception and ends with its code) and never a hang.
TEST_P(WineHostileCommandLine, EndsByAnExitStatusAndSaysWhy) {
    const HostileLine& line = GetParam();
    Options options = underWine(VARNELLE_WINDOWS_EXIT_MARKER, line.args);
    options.display = line.display;
    if (line.display) {
        // Wine's desktop is made by the first program of a session, on that
        // program's display: this one gets a session of its own.
        freshSession();
        ownDisplay = true;
    }
    program = std::make_unique<Program>(*display, options);

    std::optional<int> status;
    pollUntil(
        [&] {
            status = program->waitForExit(0);
            window = status ? 0 : xwin::findWindow(x->get(), TITLE);
            return status || window != 0;
        },
        WINE_WAIT_MS);
    const Refusal* refusal = refusalOf(line, REFUSALS);
    if (refusal) {
        ASSERT_TRUE(status) << "still running; a refusal was expected";
        EXPECT_NE(program->errors().find(refusal->message), std::string::npos) << program->errors();
    } else {
        ASSERT_FALSE(status) << "ended with status " << *status << " before showing a window; "
                             << program->errors();
        ASSERT_NE(window, 0u) << "no window and still running after " << WINE_WAIT_MS << " ms";
        xwin::sendDeleteWindow(x->get(), window);
        status = program->waitForExit(WINE_WAIT_MS);
        ASSERT_TRUE(status) << "still running after the window was closed";
        EXPECT_TRUE(markerWritten()) << "the exit hooks did not run";
    }
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), refusal ? 1 : 0) << program->errors();
    EXPECT_EQ(program->errors().find("Unhandled"), std::string::npos) << program->errors();
    EXPECT_EQ(program->output(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, WineHostileCommandLine, ::testing::ValuesIn(hostileLines()),
                         testkit::caseName);

} // namespace
} // namespace window_test
