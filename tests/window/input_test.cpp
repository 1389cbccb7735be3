// input_test.cpp - the real varnelle under input and the window system: exposure, resizing, the
// mouse, the console
#include "testkit/key_table.h"
#include "testkit/poll_until.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

TEST_F(WindowTest, ExposureRepaintsWithoutAdvancingTheScene) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(
        program->waitForRecord([](const Record& r) { return r.lastStep() >= 20; }, WAIT_MS));
    const std::size_t before = program->record().frames.size();

    XUnmapWindow(x->get(), window);
    XSync(x->get(), False);
    XMapWindow(x->get(), window);
    XSync(x->get(), False);

    ASSERT_TRUE(program->waitForRecord(
        [before](const Record& r) {
            for (std::size_t i = before; i + 1 < r.frames.size(); ++i) {
                if (r.frames[i].source == "repaint") {
                    return true;
                }
            }
            return false;
        },
        WAIT_MS));
    const Record r = program->record();
    for (std::size_t i = before; i + 1 < r.frames.size(); ++i) {
        const harness::Frame& f = r.frames[i];
        if (f.source != "repaint") {
            continue;
        }
        // The same scene as the frame before it, and the next step follows on.
        const harness::Frame& previous = r.frames[i - 1];
        EXPECT_EQ(f.step, previous.step);
        EXPECT_EQ(f.hash, previous.hash);
        EXPECT_EQ(r.frames[i + 1].step, f.step + 1);
        break;
    }
}

TEST_F(WindowTest, ResizedWindowStretchesThePicture) {
    ASSERT_TRUE(start(frozenAtStart()));
    ASSERT_TRUE(program->waitForRecord(hasRepaint, WAIT_MS)) << "no first repaint";
    const xwin::Image wide = xwin::grab(x->get(), window);
    ASSERT_EQ(wide.width, 640);

    xwin::watchStructure(x->get(), window);
    XResizeWindow(x->get(), window, 320, 640);
    XSync(x->get(), False);
    ASSERT_TRUE(xwin::waitForConfigure(x->get(), window, 320, 640, WAIT_MS))
        << "no ConfigureNotify of 320x640";
    // The window library sets the new viewport when it handles the resize; only
    // a frame drawn after that shows the squeezed picture.
    ASSERT_TRUE(program->waitForRecord(
        [](const Record& r) {
            const harness::Mark* m = r.findMark("viewport", {"0", "0", "320", "640"});
            return m && r.presentedAfter(*m);
        },
        WAIT_MS))
        << "no frame presented after the viewport became 320x640";
    const xwin::Image narrow = xwin::grab(x->get(), window);
    ASSERT_EQ(narrow.width, 320);
    ASSERT_EQ(narrow.height, 640);

    // Each row keeps its height and is halved in width: the viewport follows
    // the window.
    const auto a = rowExtents(wide);
    const auto b = rowExtents(narrow);
    int drawnRows = 0;
    for (int y = 0; y < 640; ++y) {
        ASSERT_EQ(a[y].first < 0, b[y].first < 0) << "row " << y;
        if (a[y].first < 0) {
            continue;
        }
        ++drawnRows;
        EXPECT_NEAR(b[y].first, a[y].first / 2.0, 1.5) << "row " << y;
        EXPECT_NEAR(b[y].second, a[y].second / 2.0, 1.5) << "row " << y;
    }
    EXPECT_GT(drawnRows, 300);
}

TEST_F(WindowTest, MouseClicksAndMotionChangeNothing) {
    constexpr long STEPS = 400;
    constexpr long EVERY = 20; // steps between two bursts of mouse events
    Options options;
    options.exitAfterSteps = STEPS;
    Record quiet;
    {
        Program untouched(display, options);
        ASSERT_TRUE(exitedWith(untouched.waitForExit(WAIT_MS), 0)) << untouched.errors();
        quiet = untouched.record();
    }
    // The program stops itself every EVERY steps; each burst reaches it while
    // it is stopped, so the bursts fall between known steps whatever the load.
    options.pauseEvery = EVERY;
    ASSERT_TRUE(start(options));
    long bursts = 0;
    for (; bursts < STEPS / EVERY - 1; ++bursts) {
        ASSERT_TRUE(program->waitForStop(WAIT_MS))
            << "no pause after step " << (bursts + 1) * EVERY;
        for (int i = 0; i < 10; ++i) {
            const int n = int(bursts) * 10 + i;
            xwin::sendMotion(x->get(), window, 10 + 3 * n % 600, 20 + 7 * n % 600);
            xwin::sendClick(x->get(), window, 320, 320, 1 + n % 3);
        }
        XSync(x->get(), False);
        program->resume();
    }
    ASSERT_TRUE(exitedWith(program->waitForExit(WAIT_MS), 0)) << program->errors();
    EXPECT_EQ(bursts, STEPS / EVERY - 1);
    expectSameFrames(quiet, program->record(), STEPS);
}

TEST_F(WindowTest, NormalRunPrintsNothing) {
    Options options;
    options.record = false; // the program alone
    ASSERT_TRUE(start(options));
    // Without the recorder, frames are counted on the screen: let it present a
    // few different pictures before it is stopped.
    std::vector<std::uint8_t> last;
    int pictures = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            xwin::Image now = xwin::grab(x->get(), window);
            if (now.rgb != last) {
                ++pictures;
                last = std::move(now.rgb);
            }
            return pictures >= 4;
        },
        WAIT_MS))
        << "saw only " << pictures << " different pictures";
    xwin::sendKey(x->get(), window, "Escape");
    EXPECT_TRUE(exitedWith(program->waitForExit(WAIT_MS), 0));
    EXPECT_EQ(program->output(), "");
    EXPECT_EQ(program->errors(), "");
}

// ---- Keys -------------------------------------------------------------------------

// The characters the keyboard routine got, in order.
std::vector<std::string> keysGot(const Record& r) {
    std::vector<std::string> keys;
    for (const harness::Mark& m : r.marks) {
        if (m.kind == "key" && !m.args.empty()) {
            keys.push_back(m.args[0]);
        }
    }
    return keys;
}

// The keyboard routine gets what X gives for each key of the table, as the
// page's program does (tests/web): the keys that leave it running in one run,
// in order, and each that ends it as Escape does in a run of its own.
TEST_F(WindowTest, KeysReachTheProgramAsTheTableSays) {
    ASSERT_TRUE(start());
    std::vector<std::string> expected;
    for (const testkit::Key& k : testkit::keys()) {
        for (int i = 0; k.character != testkit::ESCAPE && i < k.presses; ++i) {
            xwin::sendKey(x->get(), window, k.keysym, k.modifiers);
            expected.push_back(std::to_string(k.character));
        }
    }
    XSync(x->get(), False);
    EXPECT_TRUE(program->waitForRecord(
        [&](const Record& r) { return keysGot(r).size() >= expected.size(); }, WAIT_MS));
    EXPECT_EQ(keysGot(program->record()), expected);
    EXPECT_TRUE(program->running());
    ASSERT_TRUE(exitedWith(quitBy(Quit::Escape), 0));
    for (const testkit::Key& k : testkit::keys()) {
        if (k.character == testkit::ESCAPE) {
            SCOPED_TRACE(k.name);
            ASSERT_TRUE(start());
            xwin::sendKey(x->get(), window, k.keysym, k.modifiers);
            XSync(x->get(), False);
            EXPECT_TRUE(exitedWith(program->waitForExit(WAIT_MS), 0));
            EXPECT_EQ(keysGot(program->record()), std::vector<std::string>{"27"});
        }
    }
}

// ---- The display goes away ----------------------------------------------------

constexpr int PROMPTLY_MS = 5000;

// It ends within five seconds by an exit status that is not 0, saying why.
void expectEndsPromptlySayingWhy(Program& program) {
    const auto status = program.waitForExit(PROMPTLY_MS);
    ASSERT_TRUE(status) << "still running " << PROMPTLY_MS << " ms after losing the display";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(program.errors(), "") << "ended without a message";
}

TEST_F(WindowTest, KilledXServerEndsItPromptly) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(
        program->waitForRecord([](const Record& r) { return r.lastStep() >= 20; }, WAIT_MS));
    x.reset(); // the test's own connection goes first, while the server can answer
    display.killServer();
    expectEndsPromptlySayingWhy(*program);
}

TEST_F(WindowTest, ClosedConnectionEndsItPromptly) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(
        program->waitForRecord([](const Record& r) { return r.lastStep() >= 20; }, WAIT_MS));
    xwin::killClient(x->get(), window);
    expectEndsPromptlySayingWhy(*program);
}

} // namespace
} // namespace window_test
