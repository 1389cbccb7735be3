// page_test.cpp - the web build's page in headless Chromium against the capture's
// frames: stills, the running pace, the keys; the capture's GIF as Chromium
// composites it, and its videos as Chromium's and Firefox's <video> show them
#include "testkit/capture_tool.h"
#include "testkit/child_process.h"
#include "testkit/exit_status.h"
#include "testkit/key_table.h"
#include "testkit/named_case.h"
#include "testkit/picture.h"
#include "testkit/read_picture.h"
#include "testkit/webm_video.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// What the driver printed ("name value" lines), its exit status and errors.
struct DriverRun {
    int status = -1;
    std::map<std::string, std::string> seen;
    std::string errors;

    std::string value(const std::string& name) const {
        const auto found = seen.find(name);
        return found == seen.end() ? "(not printed)" : found->second;
    }
};

// The engines the page is tested in: headless Chromium, and Firefox and
// WebKitGTK's MiniBrowser each on an Xvfb of its own (headless Firefox gives
// the page no WebGL2, and WebKitGTK has no headless mode).
enum class Browser { Chromium, Firefox, WebKit };

std::string engineName(Browser browser) {
    return browser == Browser::Firefox  ? "firefox"
           : browser == Browser::WebKit ? "webkit"
                                        : "chromium";
}

// Why `browser`'s rows cannot run here, or "" where they can. Chromium and
// Firefox are required where build/tests is configured; WebKit (Debian's
// webkit2gtk-driver) is not, as not every system has it.
std::string engineMissing(Browser browser) {
    if (browser != Browser::WebKit) {
        const char* program = browser == Browser::Firefox ? VARNELLE_FIREFOX : VARNELLE_CHROMIUM;
        return access(program, X_OK) == 0
                   ? ""
                   : std::string("no ") + engineName(browser) + " at " + program;
    }
    // CMake names a program it did not find NAME-NOTFOUND.
    const std::pair<const char*, const char*> programs[] = {
        {"WebKitWebDriver", VARNELLE_WEBKIT_DRIVER}, {"MiniBrowser", VARNELLE_MINIBROWSER}};
    for (const auto& [name, path] : programs) {
        if (access(path, X_OK) != 0) {
            const std::string where = path;
            return "WebKit is not installed: " +
                   (where.size() > 9 && where.compare(where.size() - 9, 9, "-NOTFOUND") == 0
                        ? std::string(name) + " was not found where build/tests was configured"
                        : "no " + where) +
                   " (Debian's webkit2gtk-driver, which script/bootstrap test installs, has "
                   "WebKitWebDriver and MiniBrowser)";
        }
    }
    return "";
}

// The driver run with `scenario` in `browser`; `standIn`, where given, is
// run in place of the browser (for WebKit, of MiniBrowser, which its driver
// starts).
DriverRun drive(const testkit::ScratchDir& out, const std::vector<std::string>& scenario,
                Browser browser = Browser::Chromium, const std::string& standIn = "") {
    testkit::Command command;
    command.argv = {VARNELLE_NODE, VARNELLE_PAGE_DRIVER, VARNELLE_WEB_BUNDLE, out.path()};
    command.argv.insert(command.argv.end(), scenario.begin(), scenario.end());
    command.stdoutTo = out / "driver.out";
    command.stderrTo = out / "driver.err";
    command.dieWithParent = true;
    command.prepare = [browser, standIn] {
        const auto program = [&](Browser b, const char* found) {
            return browser == b && !standIn.empty() ? standIn.c_str() : found;
        };
        setenv("VARNELLE_CHROMIUM", program(Browser::Chromium, VARNELLE_CHROMIUM), 1);
        setenv("VARNELLE_FIREFOX", program(Browser::Firefox, VARNELLE_FIREFOX), 1);
        setenv("VARNELLE_WEBKIT_DRIVER", VARNELLE_WEBKIT_DRIVER, 1);
        setenv("VARNELLE_MINIBROWSER", program(Browser::WebKit, VARNELLE_MINIBROWSER), 1);
        setenv("VARNELLE_BROWSER", engineName(browser).c_str(), 1);
    };
    DriverRun run;
    run.status = testkit::run(command);
    run.errors = testkit::readFile(out / "driver.err");
    std::istringstream lines(testkit::readFile(out / "driver.out"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        run.seen[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return run;
}

bool succeeded(const DriverRun& run) {
    return testkit::exitedWith(run.status, 0);
}

testkit::Picture captureStill(const testkit::ScratchDir& out, int step, int size = 640) {
    const std::string file =
        out / ("capture-" + std::to_string(step) + "-" + std::to_string(size) + ".png");
    const tool::Result result = tool::capture(
        {"-q", "-o", file, "--step", std::to_string(step), "--size", std::to_string(size)});
    EXPECT_TRUE(result.exited(0)) << result.errors;
    return readPicture(file);
}

// SwiftShader and llvmpipe differ by a colour level, and lines one pixel wide
// lie on either side of an edge: a pixel differs when a channel is off by more
// than 1 % of full scale, and fewer than 2,000 may.
constexpr int TOLERANCE = 2; // levels: 1 % of 255 is 2.55
constexpr int MAX_DIFFERING = 2000;

testkit::PictureDiff compare(const testkit::Picture& a, const testkit::Picture& b) {
    return testkit::comparePictures(a, b, TOLERANCE);
}

bool matches(const testkit::PictureDiff& d) {
    return d.matches(MAX_DIFFERING);
}

// The driver's `scenario` given each of `steps`.
std::vector<std::string> withSteps(const std::string& scenario, const std::vector<int>& steps) {
    std::vector<std::string> argv = {scenario};
    for (int step : steps) {
        argv.push_back(std::to_string(step));
    }
    return argv;
}

class WebPage : public ::testing::Test {
  protected:
    testkit::ScratchDir out;
};

// What the page does in every engine.
class InBrowsers : public ::testing::TestWithParam<Browser> {
  protected:
    void SetUp() override {
        if (const std::string missing = engineMissing(GetParam()); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    DriverRun drive(const std::vector<std::string>& scenario) {
        return ::drive(out, scenario, GetParam());
    }
    testkit::ScratchDir out;
};

TEST_P(InBrowsers, StillsEqualTheCapturesFramesAcrossTheRun) {
    // The start, the first step, cubes moving, spinning and vanishing, the last
    // cube's last frame and the first black one.
    const std::vector<int> steps = {0, 1, 150, 300, 520, 800, 1039, 1040};
    const DriverRun run = drive(withSteps("stills", steps));
    ASSERT_TRUE(succeeded(run)) << run.errors;
    for (int step : steps) {
        const testkit::Picture page = readPicture(out / ("step-" + std::to_string(step) + ".png"));
        ASSERT_EQ(page.width, 640);
        ASSERT_EQ(page.height, 640);
        const testkit::PictureDiff d = compare(page, captureStill(out, step));
        EXPECT_TRUE(matches(d)) << "step " << step << ": " << d.describe();
    }
    // The rule tells neighbouring frames apart: the page's 300 is not 301.
    const testkit::PictureDiff next =
        compare(readPicture(out / "step-300.png"), captureStill(out, 301));
    EXPECT_FALSE(matches(next)) << "step 300 against 301: " << next.describe();
}

TEST_P(InBrowsers, RunningPageTakesOneStepPerAnimationFrame) {
    const DriverRun run = drive({"free", "60"});
    ASSERT_TRUE(succeeded(run)) << run.errors;
    EXPECT_EQ(run.value("frames"), "60");
    EXPECT_EQ(run.value("steps"), "60");
    // And the frame it shows is the one of the step it claims.
    const int shown = std::stoi(run.value("shown"));
    ASSERT_GE(shown, 60);
    const testkit::PictureDiff d = compare(readPicture(out / "free.png"), captureStill(out, shown));
    EXPECT_TRUE(matches(d)) << "step " << shown << ": " << d.describe();
}

TEST_P(InBrowsers, EscapeEndsTheProgramOtherKeysChangeNothing) {
    const DriverRun run = drive({"keys"});
    ASSERT_TRUE(succeeded(run)) << run.errors;
    // After a letter the animation goes on, a step a frame.
    EXPECT_EQ(run.value("letter-steps"), "10");
    EXPECT_EQ(run.value("letter-exit"), "none");
    // After Escape the program has exited with status 0, the page steps no
    // more, and the last frame stays on the canvas.
    EXPECT_EQ(run.value("escape-exit"), "0");
    EXPECT_EQ(run.value("escape-steps"), "0");
    EXPECT_EQ(run.value("line"),
              "The program ended with status 0. Reload the page to start it again.");
    // The page cancels the one key the program acts on: the browser keeps
    // scrolling, find, zoom and the rest (which Firefox's window, unlike
    // Chromium's headless tab and MiniBrowser's window, would act on, so it is
    // given none). WebKit's keyboard tells of Control too, as it goes down.
    const std::map<Browser, std::string> cancelled = {
        {Browser::Chromium, "a:false  :false /:false Enter:false Backspace:false f:false =:false "
                            "Escape:true"},
        {Browser::Firefox, "a:false Escape:true"},
        {Browser::WebKit, "a:false  :false /:false Enter:false Backspace:false Control:false "
                          "f:false Control:false =:false Escape:true"}};
    EXPECT_EQ(run.value("cancelled"), cancelled.at(GetParam()));
    const int shown = std::stoi(run.value("shown"));
    const testkit::PictureDiff d =
        compare(readPicture(out / "ended.png"), captureStill(out, shown));
    EXPECT_TRUE(matches(d)) << "step " << shown << ": " << d.describe();
}

// The program on the page gets what the window's gets for each key of the
// table (tests/window checks the window against it): a key that ends it ends
// it here too. In the engines whose drivers hold modifiers down with a key
// (Firefox's is given single keys, as its window acts on Control's).
class KeyTable : public InBrowsers {};

TEST_P(KeyTable, KeysReachTheProgramAsTheTableSays) {
    std::vector<std::string> args = {"keytable"};
    std::string expected;
    for (const testkit::Key& k : testkit::keys()) {
        // The protocol's modifiers: 1 Alt, 2 Ctrl, 8 Shift.
        const int modifiers = (k.modifiers & testkit::ALT ? 1 : 0) |
                              (k.modifiers & testkit::CONTROL ? 2 : 0) |
                              (k.modifiers & testkit::SHIFT ? 8 : 0);
        args.push_back(std::string(k.key) + ":" + k.code + ":" + std::to_string(k.keyCode) + ":" +
                       std::to_string(modifiers) + ":" + std::to_string(k.presses));
        for (int i = 0; i < k.presses; ++i) {
            expected += (expected.empty() ? "" : " ") + std::to_string(k.character) +
                        (k.character == testkit::ESCAPE ? "!0" : "");
        }
    }
    const DriverRun run = drive(args);
    ASSERT_TRUE(succeeded(run)) << run.errors;
    EXPECT_EQ(run.value("got"), expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, KeyTable, ::testing::Values(Browser::Chromium, Browser::WebKit),
                         [](const auto& info) { return engineName(info.param); });

// The page in a tab of each size: the canvas and its line fit the window,
// with no scrollbar, the canvas as large as fits up to 640 CSS pixels, and
// drawn at the device's pixels, where it is the capture's frame of that size.
// Chromium's tab is emulated through its DevTools protocol; WebKit's is
// MiniBrowser's window made the size, on a display of the ratio's scale.
struct FitCase : testkit::NamedCase {
    int width, height, ratio;
};

class PageFits : public ::testing::TestWithParam<std::tuple<FitCase, Browser>> {
  protected:
    void SetUp() override {
        if (const std::string missing = engineMissing(std::get<1>(GetParam())); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    testkit::ScratchDir out;
};

TEST_P(PageFits, TheWindowAndTheDevicesPixels) {
    const auto& [c, browser] = GetParam();
    const DriverRun run = drive(
        out,
        {"fit", std::to_string(c.width), std::to_string(c.height), std::to_string(c.ratio), "520"},
        browser);
    ASSERT_TRUE(succeeded(run)) << run.errors;
    if (browser == Browser::WebKit) {
        ASSERT_LE(std::stoi(run.value("least-width")), c.width)
            << "MiniBrowser's window is never narrower than its toolbar";
    }
    const auto numbers = [&run](const std::string& name) {
        std::istringstream in(run.value(name));
        std::vector<double> v;
        for (double x; in >> x;) {
            v.push_back(x);
        }
        return v;
    };
    const std::vector<double> inner = numbers("inner"), scroll = numbers("scroll"),
                              canvas = numbers("canvas"), line = numbers("line"),
                              backing = numbers("backing");
    ASSERT_EQ(inner, (std::vector<double>{double(c.width), double(c.height)}));
    ASSERT_EQ(canvas.size(), 4u); // left, top, width, height
    ASSERT_EQ(line.size(), 4u);
    EXPECT_LE(scroll[0], inner[0]) << "a scrollbar across";
    EXPECT_LE(scroll[1], inner[1]) << "a scrollbar down";
    const double side = canvas[2];
    EXPECT_EQ(canvas[3], side) << "not square";
    EXPECT_GE(canvas[0], 0);
    EXPECT_GE(canvas[1], 0);
    EXPECT_LE(canvas[0] + side, inner[0]);
    EXPECT_LE(canvas[1] + side, line[1]) << "the line overlaps the canvas";
    EXPECT_LE(line[1] + line[3], inner[1]) << "the line is below the window's bottom";
    // As large as fits: the program's size, the window's width, or the
    // window's height less the line's.
    const double room =
        std::min({640.0, inner[0], inner[1] - (line[1] + line[3] - canvas[1] - side)});
    EXPECT_EQ(side, std::floor(room));
    EXPECT_EQ(backing,
              (std::vector<double>{std::round(side * c.ratio), std::round(side * c.ratio)}));
    const testkit::PictureDiff d =
        compare(readPicture(out / "fit.png"), captureStill(out, 520, int(backing[0])));
    EXPECT_TRUE(matches(d)) << d.describe();
}

// Every tab in Chromium; in WebKit those no narrower than MiniBrowser's
// window can be, which is its toolbar's width (measured: 447 pixels, 2.50.6).
constexpr int MINIBROWSER_LEAST_WIDTH = 447;

std::vector<std::tuple<FitCase, Browser>> fitRows() {
    std::vector<std::tuple<FitCase, Browser>> rows;
    for (const FitCase& tab :
         {FitCase{"small", 400, 300, 1}, FitCase{"phone_sideways", 640, 360, 1},
          FitCase{"short", 1280, 600, 1}, FitCase{"laptop", 1366, 657, 1},
          FitCase{"narrow_tall", 360, 800, 1}, FitCase{"sharp", 700, 740, 2}}) {
        rows.emplace_back(tab, Browser::Chromium);
        if (tab.width >= MINIBROWSER_LEAST_WIDTH) {
            rows.emplace_back(tab, Browser::WebKit);
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Tabs, PageFits, ::testing::ValuesIn(fitRows()), [](const auto& info) {
    return std::string(std::get<0>(info.param).name) + "_" + engineName(std::get<1>(info.param));
});

// A held frame in a tab whose device pixel ratio changes again and again (a
// window dragged between screens, a zoom): after each change the canvas is
// drawn at the new ratio's pixels, as the capture's frame of that size. The
// first ratio is the tab's as the page opens. Chromium alone: the ratio is
// changed through its DevTools protocol, which never tells a page of a return
// to the headless browser's own ratio of 1.
struct RatioCase : testkit::NamedCase {
    std::vector<double> ratios;
};

class RatioChanges : public ::testing::TestWithParam<RatioCase> {
  protected:
    testkit::ScratchDir out;
};

TEST_P(RatioChanges, EachRatioDrawsTheHeldFrameAtTheDevicesPixels) {
    constexpr int STEP = 520;
    constexpr double CSS_SIDE = 640; // the program's window, which the 700 x 740 tab holds
    std::vector<std::string> scenario = {"ratios", "700", "740", std::to_string(STEP)};
    const std::size_t firstRatio = scenario.size();
    for (double ratio : GetParam().ratios) {
        std::ostringstream text; // as JavaScript prints it: 2, 1.25
        text << ratio;
        scenario.push_back(text.str());
    }
    const DriverRun run = drive(out, scenario);
    ASSERT_TRUE(succeeded(run)) << run.errors;
    for (std::size_t i = 0; i < GetParam().ratios.size(); ++i) {
        const std::string n = std::to_string(i);
        const double ratio = GetParam().ratios[i];
        SCOPED_TRACE(::testing::Message() << "ratio " << ratio << ", change " << i);
        EXPECT_EQ(run.value("ratio-" + n), scenario[firstRatio + i]);
        EXPECT_EQ(run.value("step-" + n), std::to_string(STEP));
        std::istringstream canvas(run.value("canvas-" + n));
        double left = 0, top = 0, width = 0, height = 0;
        canvas >> left >> top >> width >> height;
        EXPECT_EQ(width, CSS_SIDE);
        EXPECT_EQ(height, CSS_SIDE);
        const int side = int(std::lround(CSS_SIDE * ratio));
        EXPECT_EQ(run.value("backing-" + n), std::to_string(side) + " " + std::to_string(side));
        const testkit::PictureDiff d =
            compare(readPicture(out / ("ratio-" + n + ".png")), captureStill(out, STEP, side));
        EXPECT_TRUE(matches(d)) << d.describe();
    }
}

// Each change leaves the ratio in force before it, and neither row gives a
// ratio twice in a row.
INSTANTIATE_TEST_SUITE_P(Tabs, RatioChanges,
                         ::testing::Values(RatioCase{"zoomed_in_twice", {1, 1.5, 2}},
                                           RatioCase{"between_screens_and_back", {2, 1.25, 2}}),
                         testkit::caseName);

// A lost context pauses the page and says so; once it is restored the page
// goes on from the step it reached, with the capture's frames.
TEST_P(InBrowsers, LostContextPausesAndRestoredGoesOn) {
    const DriverRun run = drive({"lost"});
    ASSERT_TRUE(succeeded(run)) << run.errors;
    EXPECT_EQ(run.value("lost-steps"), "0");
    EXPECT_EQ(run.value("lost-line"),
              "The browser took the graphics context away: the animation waits for it.");
    EXPECT_EQ(run.value("restored-steps"), "10");
    const int shown = std::stoi(run.value("shown"));
    const testkit::PictureDiff d =
        compare(readPicture(out / "restored.png"), captureStill(out, shown));
    EXPECT_TRUE(matches(d)) << "step " << shown << ": " << d.describe();
}

// A held frame whose context is lost and restored is drawn again: the
// capture's frame of its step, not the cleared canvas a restored context
// starts with, nor a later step.
TEST_P(InBrowsers, HeldFrameIsDrawnAgainAfterALostContext) {
    const std::vector<int> steps = {0, 520};
    const DriverRun run = drive(withSteps("held-lost", steps));
    ASSERT_TRUE(succeeded(run)) << run.errors;
    for (int step : steps) {
        const std::string name = "held-" + std::to_string(step);
        EXPECT_EQ(run.value(name), std::to_string(step));
        const testkit::PictureDiff d =
            compare(readPicture(out / (name + ".png")), captureStill(out, step));
        EXPECT_TRUE(matches(d)) << "step " << step << ": " << d.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, InBrowsers,
                         ::testing::Values(Browser::Chromium, Browser::Firefox, Browser::WebKit),
                         [](const auto& info) { return engineName(info.param); });

// Not run by CTest: the erosion rule held against every frame of the run, in
// each engine, with the worst figures printed (page_test
// --gtest_also_run_disabled_tests --gtest_filter='*EveryFrame*').
TEST_P(InBrowsers, DISABLED_EveryFrameMatchesTheCapture) {
    constexpr int LAST = 1040;
    std::vector<std::string> scenario = {"stills"};
    for (int step = 0; step <= LAST; ++step) {
        scenario.push_back(std::to_string(step));
    }
    const DriverRun run = drive(scenario);
    ASSERT_TRUE(succeeded(run)) << run.errors;
    ASSERT_TRUE(tool::capture({"-q", "-o", out / "capture-%04d.png", "--to", std::to_string(LAST)})
                    .exited(0));
    int worstBefore = 0, worstAfter = 0;
    int worstStep = 0, failing = 0;
    for (int step = 0; step <= LAST; ++step) {
        char name[32];
        std::snprintf(name, sizeof name, "capture-%04d.png", step);
        const testkit::PictureDiff d = compare(
            readPicture(out / ("step-" + std::to_string(step) + ".png")), readPicture(out / name));
        failing += !matches(d);
        if (d.differing > worstBefore) {
            worstBefore = d.differing;
            worstStep = step;
        }
        worstAfter = std::max(worstAfter, d.afterErosion);
    }
    std::printf("%d frames: %d fail the rule; worst %d pixels differ (step %d), at most %d "
                "after erosion\n",
                LAST + 1, failing, worstBefore, worstStep, worstAfter);
    EXPECT_EQ(failing, 0);
}

// An animated GIF of the capture's as Chromium shows it: WebCodecs'
// ImageDecoder composites each frame, and every one is the still of its step,
// exactly and opaque, at sides that are no multiple of four; each frame's
// duration is its delay, and they add up to the frames' time at the rate.
// WebKitGTK has no ImageDecoder (measured: 2.50.6), which its row says.
struct ShownGifCase : testkit::NamedCase {
    int width, height;
    const char* fps;
    long total; // centiseconds, for the 1,041 frames
};

class GifInBrowsers : public ::testing::TestWithParam<std::tuple<ShownGifCase, Browser>> {
  protected:
    void SetUp() override {
        if (const std::string missing = engineMissing(std::get<1>(GetParam())); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    testkit::ScratchDir out;
};

TEST_P(GifInBrowsers, EveryCompositedFrameIsTheStillOfItsStep) {
    const auto& [c, browser] = GetParam();
    constexpr long FRAMES = 1041;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const tool::Result gif =
        tool::capture({"-q", "-o", out / "a.gif", "--size", size, "--fps", c.fps});
    ASSERT_TRUE(gif.exited(0)) << gif.errors;
    const DriverRun run = drive(out, {"gif", out / "a.gif"}, browser);
    ASSERT_TRUE(succeeded(run)) << run.errors;
    if (browser == Browser::WebKit && run.seen.count("no-decoder") != 0) {
        GTEST_SKIP() << "no decoder of the GIF's frames: " << run.value("no-decoder");
    }
    const tool::Result stills = tool::capture({"-q", "-o", out / "%04d.png", "--size", size});
    ASSERT_TRUE(stills.exited(0)) << stills.errors;
    ASSERT_EQ(run.value("frames"), std::to_string(FRAMES));
    ASSERT_EQ(run.value("size"), std::to_string(c.width) + " " + std::to_string(c.height));
    const std::string rgba = tool::readFile(out / "gif.rgba");
    const std::size_t frameBytes = std::size_t(c.width) * std::size_t(c.height) * 4;
    ASSERT_EQ(rgba.size(), frameBytes * FRAMES);
    long wrong = 0;
    std::string first;
    for (long k = 0; k < FRAMES; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "%04ld.png", k);
        const testkit::Picture still = readPicture(out / name);
        const auto* from = reinterpret_cast<const std::uint8_t*>(rgba.data()) + k * frameBytes;
        const long differing =
            testkit::differingPixels(std::vector<std::uint8_t>(from, from + frameBytes), still);
        if (differing != 0 && wrong++ == 0) {
            first =
                "frame " + std::to_string(k) + ": " + std::to_string(differing) + " pixels differ";
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << FRAMES << " frames; the first, " << first;
    std::istringstream durations(run.value("durations"));
    long frames = 0, total = 0; // microseconds
    for (long d; durations >> d; ++frames) {
        total += d;
    }
    EXPECT_EQ(frames, FRAMES);
    EXPECT_EQ(total, c.total * 10000);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GifInBrowsers,
    ::testing::Combine(::testing::Values(ShownGifCase{"odd_square", 35, 35, "25", 4164},
                                         ShownGifCase{"odd_sides", 33, 17, "30", 3470}),
                       ::testing::Values(Browser::Chromium, Browser::WebKit)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               engineName(std::get<1>(info.param));
    });

// ---- Videos ------------------------------------------------------------------------

// The RGB bytes of `rgba` (four bytes a pixel, alpha last).
std::vector<std::uint8_t> rgbOf(const std::string& rgba) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(rgba.size() / 4 * 3);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        rgb.insert(rgb.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
    }
    return rgb;
}

// Pixels of `rgba` whose alpha is not 255.
long translucentPixels(const std::string& rgba) {
    long n = 0;
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        n += std::uint8_t(rgba[i]) != 255;
    }
    return n;
}

// The PSNR of `rgb` against `still` in dB over their RGB bytes; -1 where the
// sizes differ.
double rgbPsnr(const std::vector<std::uint8_t>& rgb, const testkit::Picture& still) {
    if (rgb.size() != still.rgb.size() || rgb.empty()) {
        return -1;
    }
    return testkit::psnr(rgb.data(), still.rgb.data(), rgb.size());
}

// The tool's exact 4:2:0 planes of `step` (its Y4M stream, C420jpeg: each
// chroma sample centred in its 2x2 block) made RGB as a plain player would:
// chroma interpolated bilinearly between the samples' centres (clamped at the
// edges), then BT.601's studio-range matrix, rounded.
std::vector<std::uint8_t> planesAsRgb(int step, int width, int height) {
    const tool::Result r = tool::capture({"-o", "-", "--y4m-420", "--from", std::to_string(step),
                                          "--to", std::to_string(step), "--size",
                                          std::to_string(width) + "x" + std::to_string(height)});
    EXPECT_TRUE(r.exited(0)) << r.errors;
    const std::size_t frame = r.output.find("FRAME\n");
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const std::size_t lumaBytes = std::size_t(width) * std::size_t(height);
    const std::size_t chromaBytes = std::size_t(cw) * std::size_t(ch);
    if (frame == std::string::npos || r.output.size() != frame + 6 + lumaBytes + 2 * chromaBytes) {
        ADD_FAILURE() << "not one 4:2:0 frame of " << width << "x" << height;
        return {};
    }
    const auto* y = reinterpret_cast<const std::uint8_t*>(r.output.data()) + frame + 6;
    const std::uint8_t* cb = y + lumaBytes;
    const std::uint8_t* cr = cb + chromaBytes;
    // A pixel's centre lies at (x - 0.5) / 2 in chroma samples.
    const auto chromaAt = [&](const std::uint8_t* plane, int x, int yy) {
        const double fx = std::clamp((x - 0.5) / 2, 0.0, double(cw - 1));
        const double fy = std::clamp((yy - 0.5) / 2, 0.0, double(ch - 1));
        const int x0 = int(fx), y0 = int(fy);
        const int x1 = std::min(x0 + 1, cw - 1), y1 = std::min(y0 + 1, ch - 1);
        const double ax = fx - x0, ay = fy - y0;
        const auto at = [&](int cx, int cy) { return double(plane[std::size_t(cy) * cw + cx]); };
        return (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x1, y0)) +
               ay * ((1 - ax) * at(x0, y1) + ax * at(x1, y1));
    };
    constexpr double KR = 0.299, KB = 0.114, KG = 1 - KR - KB;
    const auto level = [](double v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    std::vector<std::uint8_t> rgb;
    rgb.reserve(3 * lumaBytes);
    for (int yy = 0; yy < height; ++yy) {
        for (int x = 0; x < width; ++x) {
            const double l = (y[std::size_t(yy) * width + x] - 16) * 255.0 / 219;
            const double pb = (chromaAt(cb, x, yy) - 128) * 255.0 / 224;
            const double pr = (chromaAt(cr, x, yy) - 128) * 255.0 / 224;
            rgb.push_back(level(l + 2 * (1 - KR) * pr));
            rgb.push_back(level(l - 2 * (1 - KB) * KB / KG * pb - 2 * (1 - KR) * KR / KG * pr));
            rgb.push_back(level(l + 2 * (1 - KB) * pb));
        }
    }
    return rgb;
}

// A capture's VP9 video in each engine's <video> element, muted, from the
// page's own origin: the duration it reports, and the frame it shows once
// seeked into the middle of step 520's time, drawn on a 2D canvas and read
// back, against the still of step 520 at the video's size. It is nearer that
// still than the neighbouring steps' (where they differ from it), and its time
// is the frame's where requestVideoFrameCallback tells it: Chromium gives the
// frame's own millisecond, Firefox echoes the time sought. Firefox also counts
// time from the first frame's, so a video whose frames all start a frame late
// shows the same there; Chromium counts from zero and shows the step before.
//
// Both engines draw 4:2:0 frames byte for byte alike (measured: Chromium 156,
// Firefox 153 ESR), a few tenths of a dB under the exact planes made RGB
// bilinearly, which the test prints beside them: most of the loss is the
// chroma's halved resolution on saturated cubes against black, not the
// coding's nor the engine's. Each bound is 2 dB under the figure measured.
struct VideoCase : testkit::NamedCase {
    Browser browser;
    int width, height;
    int from, to; // the video's steps; step s is then at (s - from) / 60 s
    bool lossless;
    const char* duration;  // s, as the element gives it
    const char* mediaTime; // s, requestVideoFrameCallback's mediaTime for the seek
    double leastPsnr;      // dB, in RGB; with `lossless`, every pixel must be the still's
};

// A table's case run in its engine, skipped with the reason where that engine
// is not installed; `out` is the case's scratch folder.
template <typename Case> class InEngine : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (const std::string missing = engineMissing(this->GetParam().browser); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    testkit::ScratchDir out;
};

class VideoInBrowsers : public InEngine<VideoCase> {};

TEST_P(VideoInBrowsers, DurationAndTheFrameOfStep520) {
    const VideoCase& c = GetParam();
    constexpr int STEP = 520;
    const int width = c.width, height = c.height;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> args = {"-q", "-o", out / "a.webm", "--size", size};
    args.insert(args.end(), {"--from", std::to_string(c.from), "--to", std::to_string(c.to)});
    if (c.lossless) {
        args.push_back("--lossless");
    }
    const tool::Result video = tool::capture(args);
    ASSERT_TRUE(video.exited(0)) << video.errors;
    // Halfway between the frame's millisecond and the next's.
    char seek[32];
    std::snprintf(seek, sizeof seek, "%.6f", (STEP - c.from + 0.5) / 60);
    const DriverRun run = drive(out, {"video", out / "a.webm", seek}, c.browser);
    ASSERT_TRUE(succeeded(run)) << run.errors;
    // What the engines say of both profiles, whatever the video's.
    EXPECT_EQ(run.value("plays-420"), "probably");
    EXPECT_EQ(run.value("plays-444"), "probably");
    ASSERT_EQ(run.value("error-0"), "(not printed)");
    EXPECT_EQ(run.value("duration-0"), c.duration);
    EXPECT_EQ(run.value("media-time-0"), c.mediaTime)
        << "presented at " << run.value("presented-0");
    ASSERT_EQ(run.value("size-0"), std::to_string(width) + " " + std::to_string(height));
    const std::string rgba = tool::readFile(out / "video-0.rgba");
    ASSERT_EQ(rgba.size(), std::size_t(width) * std::size_t(height) * 4);
    const auto still = [&](int step) {
        const std::string file = out / ("still-" + std::to_string(step) + ".png");
        const tool::Result r =
            tool::capture({"-q", "-o", file, "--step", std::to_string(step), "--size", size});
        EXPECT_TRUE(r.exited(0)) << r.errors;
        return readPicture(file);
    };
    const testkit::Picture expected = still(STEP);
    const std::vector<std::uint8_t> shown = rgbOf(rgba);
    const double psnr = rgbPsnr(shown, expected);
    if (c.lossless) {
        const long differing =
            testkit::differingPixels(std::vector<std::uint8_t>(rgba.begin(), rgba.end()), expected);
        EXPECT_EQ(differing, 0) << "PSNR " << psnr << " dB";
        std::printf("%s: %s, duration %s s, frame at %s s; %ld pixels unlike the still's\n", c.name,
                    size.c_str(), run.value("duration-0").c_str(),
                    run.value("media-time-0").c_str(), differing);
    } else {
        EXPECT_EQ(translucentPixels(rgba), 0);
        EXPECT_GE(psnr, c.leastPsnr);
        const double planes = rgbPsnr(planesAsRgb(STEP, width, height), expected);
        std::printf("%s: %s, duration %s s, frame at %s s; PSNR in RGB %.2f dB, the exact 4:2:0 "
                    "planes made RGB bilinearly %.2f dB\n",
                    c.name, size.c_str(), run.value("duration-0").c_str(),
                    run.value("media-time-0").c_str(), psnr, planes);
    }
    for (int step : {STEP - 1, STEP + 1}) {
        const testkit::Picture other = still(step);
        if (testkit::differingPixels(other, expected) != 0) {
            EXPECT_LT(rgbPsnr(shown, other), psnr) << "nearer step " << step << "'s still";
        }
    }
}

// The lossless videos (VP9 profile 1, 4:4:4 in RGB) play in both engines, and
// each draws the still's pixels exactly. Both play the odd sizes: 161x97 is
// odd both ways, so its chroma planes round up; a 7x1 frame is a single row.
INSTANTIATE_TEST_SUITE_P(
    Videos, VideoInBrowsers,
    ::testing::Values(
        // The whole animation, small; measured 27.15 dB.
        VideoCase{"chromium_whole_odd_size", Browser::Chromium, 161, 97, 0, 1040, false, "17.35",
                  "8.666", 25},
        VideoCase{"firefox_whole_odd_size", Browser::Firefox, 161, 97, 0, 1040, false, "17.35",
                  "8.675", 25},
        // The demo's size, 41 frames around the step; measured 33.17 dB.
        VideoCase{"chromium_full_size", Browser::Chromium, 640, 640, 500, 540, false, "0.683333",
                  "0.333", 31},
        VideoCase{"firefox_full_size", Browser::Firefox, 640, 640, 500, 540, false, "0.683333",
                  "0.341667", 31},
        VideoCase{"chromium_lossless", Browser::Chromium, 640, 640, 500, 540, true, "0.683333",
                  "0.333", 0},
        VideoCase{"firefox_lossless", Browser::Firefox, 640, 640, 500, 540, true, "0.683333",
                  "0.341667", 0},
        // Seven pixels, each edge between colours a large share; measured 19.88 dB.
        VideoCase{"chromium_one_row", Browser::Chromium, 7, 1, 0, 1040, false, "17.35", "8.666",
                  18},
        VideoCase{"firefox_one_row", Browser::Firefox, 7, 1, 0, 1040, false, "17.35", "8.675", 18}),
    testkit::caseName);

// A lossless video seeked to exactly frame k's time, k / fps as the nearest
// double, shows frame k in each engine, every pixel its still's: a frame whose
// stored millisecond lay after its time would lose the seek to the frame
// before. At 60 fps k / fps falls on a whole millisecond, two thirds past one
// or a third past as k mod 3 is 0, 1 or 2; at 25 fps always on one; at
// 29.97 fps frames 15, 16 and 17 fall 0.50, 0.87 and 0.23 ms past one. Step
// 520 is frame 19 of these videos.
struct SeekCase : testkit::NamedCase {
    Browser browser;
    const char* fps;
    long num, den;
    std::vector<int> frames; // k
};

class VideoSeeks : public InEngine<SeekCase> {};

TEST_P(VideoSeeks, ToAFramesExactTimeShowsThatFrame) {
    const SeekCase& c = GetParam();
    constexpr int FROM = 501, TO = 522, SIDE = 64;
    const std::string side = std::to_string(SIDE), size = side + " " + side;
    const tool::Result video =
        tool::capture({"-q", "-o", out / "a.webm", "--lossless", "--size", side, "--fps", c.fps,
                       "--from", std::to_string(FROM), "--to", std::to_string(TO)});
    ASSERT_TRUE(video.exited(0)) << video.errors;
    const tool::Result stills =
        tool::capture({"-q", "-o", out / "%04d.png", "--size", side, "--from", std::to_string(FROM),
                       "--to", std::to_string(TO)});
    ASSERT_TRUE(stills.exited(0)) << stills.errors;
    const auto still = [&](int step) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.png", step);
        return readPicture(out / name);
    };
    std::vector<std::string> scenario = {"video", out / "a.webm"};
    for (int k : c.frames) {
        char time[32]; // as many digits as give the double back
        std::snprintf(time, sizeof time, "%.17g", double(long(k) * c.den) / double(c.num));
        scenario.push_back(time);
    }
    const DriverRun run = drive(out, scenario, c.browser);
    ASSERT_TRUE(succeeded(run)) << run.errors;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        const int k = c.frames[i], step = FROM + k;
        const std::string n = std::to_string(i);
        SCOPED_TRACE(::testing::Message() << "frame " << k << " at " << scenario[2 + i] << " s");
        ASSERT_EQ(run.value("error-" + n), "(not printed)");
        ASSERT_EQ(run.value("size-" + n), size);
        const testkit::Picture expected = still(step), before = still(step - 1);
        // The frame before is told apart from this one.
        ASSERT_NE(testkit::differingPixels(before, expected), 0);
        const std::string rgba = tool::readFile(out / ("video-" + n + ".rgba"));
        const std::vector<std::uint8_t> shown(rgba.begin(), rgba.end());
        EXPECT_EQ(testkit::differingPixels(shown, expected), 0)
            << (testkit::differingPixels(shown, before) == 0 ? "the frame before shown"
                                                             : "another frame shown")
            << ", media time " << run.value("media-time-" + n);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, VideoSeeks,
    ::testing::Values(SeekCase{"chromium_sixty", Browser::Chromium, "60", 60, 1, {18, 19, 20}},
                      SeekCase{"firefox_sixty", Browser::Firefox, "60", 60, 1, {18, 19, 20}},
                      SeekCase{"chromium_pal", Browser::Chromium, "25", 25, 1, {18, 19, 20}},
                      SeekCase{"firefox_pal", Browser::Firefox, "25", 25, 1, {18, 19, 20}},
                      SeekCase{
                          "chromium_ntsc", Browser::Chromium, "29.97", 2997, 100, {15, 16, 17}},
                      SeekCase{"firefox_ntsc", Browser::Firefox, "29.97", 2997, 100, {15, 16, 17}},
                      SeekCase{"webkit_sixty", Browser::WebKit, "60", 60, 1, {18, 19, 20}},
                      SeekCase{"webkit_pal", Browser::WebKit, "25", 25, 1, {18, 19, 20}},
                      SeekCase{"webkit_ntsc", Browser::WebKit, "29.97", 2997, 100, {15, 16, 17}}),
    testkit::caseName);

// A browser that cannot start (here a stand-in that says what Chromium says
// without a usable sandbox) ends the run in its own words.
TEST_F(WebPage, ABrowserThatCannotStartSaysWhy) {
    const std::string standIn = out / "chromium";
    tool::writeFile(standIn, "#!/bin/sh\necho 'No usable sandbox!' >&2\nexit 1\n");
    ASSERT_EQ(chmod(standIn.c_str(), 0755), 0);
    const DriverRun run = drive(out, {"stills", "0"}, Browser::Chromium, standIn);
    EXPECT_FALSE(succeeded(run));
    EXPECT_NE(run.errors.find("page_driver: Chromium ended (1): No usable sandbox!"),
              std::string::npos)
        << run.errors;
}

// The same videos in WebKitGTK, whose GStreamer player (libvpx's decoder)
// draws the lossless one exactly and the 4:2:0 ones within a few tenths of a
// dB of the others' (measured: 27.18, 32.78 and 19.97 dB, 2.50.6); its
// requestVideoFrameCallback echoes the time sought, as Firefox's does, and its
// duration has more digits.
INSTANTIATE_TEST_SUITE_P(WebKitVideos, VideoInBrowsers,
                         ::testing::Values(VideoCase{"webkit_whole_odd_size", Browser::WebKit, 161,
                                                     97, 0, 1040, false, "17.35", "8.675", 25},
                                           VideoCase{"webkit_full_size", Browser::WebKit, 640, 640,
                                                     500, 540, false, "0.683333333", "0.341667",
                                                     31},
                                           VideoCase{"webkit_lossless", Browser::WebKit, 640, 640,
                                                     500, 540, true, "0.683333333", "0.341667", 0},
                                           VideoCase{"webkit_one_row", Browser::WebKit, 7, 1, 0,
                                                     1040, false, "17.35", "8.675", 18}),
                         testkit::caseName);

// A capture's video played in Chromium's and WebKit's <video> from its
// start: it ends, its time is then its duration, and the frame it shows is the
// last step's still by PSNR in RGB, nearer it than the step before's.
// WebKitGTK stalls for good, waiting on a buffer that never fills, on a video
// at 640 x 640 and 60 frames a second, and on ffmpeg's of the same frames
// alike (docs/INSTALLING.md): its 640 x 640 row plays at 50, its 60 at 161 x 97. Each
// bound is 2 dB under the figure measured.
struct PlayCase : testkit::NamedCase {
    Browser browser;
    int width, height;
    const char* fps;
    double leastPsnr; // dB, in RGB
};

class VideoPlays : public InEngine<PlayCase> {};

TEST_P(VideoPlays, ToItsEndShowingTheLastStep) {
    const PlayCase& c = GetParam();
    constexpr int FROM = 500, LAST = 540;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const tool::Result video =
        tool::capture({"-q", "-o", out / "a.webm", "--size", size, "--fps", c.fps, "--from",
                       std::to_string(FROM), "--to", std::to_string(LAST)});
    ASSERT_TRUE(video.exited(0)) << video.errors;
    const DriverRun run = drive(out, {"play", out / "a.webm"}, c.browser);
    ASSERT_TRUE(succeeded(run)) << run.errors;
    ASSERT_EQ(run.value("error"), "(not printed)");
    EXPECT_EQ(run.value("time"), run.value("duration"));
    ASSERT_EQ(run.value("size"), std::to_string(c.width) + " " + std::to_string(c.height));
    const std::string rgba = tool::readFile(out / "video.rgba");
    ASSERT_EQ(rgba.size(), std::size_t(c.width) * std::size_t(c.height) * 4);
    EXPECT_EQ(translucentPixels(rgba), 0);
    const auto still = [&](int step) {
        const std::string file = out / ("still-" + std::to_string(step) + ".png");
        const tool::Result r =
            tool::capture({"-q", "-o", file, "--step", std::to_string(step), "--size", size});
        EXPECT_TRUE(r.exited(0)) << r.errors;
        return readPicture(file);
    };
    const std::vector<std::uint8_t> shown = rgbOf(rgba);
    const testkit::Picture last = still(LAST), before = still(LAST - 1);
    const double psnr = rgbPsnr(shown, last);
    EXPECT_GE(psnr, c.leastPsnr);
    if (testkit::differingPixels(before, last) != 0) {
        EXPECT_LT(rgbPsnr(shown, before), psnr) << "nearer step " << LAST - 1 << "'s still";
    }
    std::printf("%s: %s at %s fps, ended at %s s of %s; PSNR in RGB %.2f dB\n", c.name,
                size.c_str(), c.fps, run.value("time").c_str(), run.value("duration").c_str(),
                psnr);
}

INSTANTIATE_TEST_SUITE_P(Videos, VideoPlays,
                         ::testing::Values(
                             // Measured 32.25 dB in Chromium, 32.15 in WebKit at 50 fps.
                             PlayCase{"chromium_full_size", Browser::Chromium, 640, 640, "60", 30},
                             PlayCase{"webkit_full_size_50_fps", Browser::WebKit, 640, 640, "50",
                                      30},
                             // Measured 25.88 dB.
                             PlayCase{"webkit_odd_size", Browser::WebKit, 161, 97, "60", 24}),
                         testkit::caseName);

// A browser that cannot start ends the run in its own words: a stand-in that
// says what Chromium says without a usable sandbox, and MiniBrowser given a
// display that is not there. WebKit's driver would wait minutes for a browser
// that has ended.
struct CannotStartCase : testkit::NamedCase {
    Browser browser;
    std::string script; // the stand-in's body
    std::vector<std::string> said;
};

class BrowserCannotStart : public InEngine<CannotStartCase> {};

TEST_P(BrowserCannotStart, SaysWhy) {
    const std::string standIn = out / "browser";
    tool::writeFile(standIn, "#!/bin/sh\n" + GetParam().script + "\n");
    ASSERT_EQ(chmod(standIn.c_str(), 0755), 0);
    const DriverRun run = drive(out, {"stills", "0"}, GetParam().browser, standIn);
    EXPECT_FALSE(succeeded(run));
    for (const std::string& words : GetParam().said) {
        EXPECT_NE(run.errors.find(words), std::string::npos) << run.errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, BrowserCannotStart,
    ::testing::Values(CannotStartCase{"chromium",
                                      Browser::Chromium,
                                      "echo 'No usable sandbox!' >&2\nexit 1",
                                      {"page_driver: Chromium ended (1): No usable sandbox!"}},
                      CannotStartCase{"webkit",
                                      Browser::WebKit,
                                      std::string("exec ") + VARNELLE_MINIBROWSER +
                                          " --display=nowhere:0 \"$@\"",
                                      {"page_driver: the browser ended before its session began: ",
                                       "cannot open display: nowhere:0"}}),
    testkit::caseName);

TEST_F(WebPage, TitledAsTheWindowAndRefusesABadStep) {
    const DriverRun shot = drive(out, {"screenshot", "300"});
    ASSERT_TRUE(succeeded(shot)) << shot.errors;
    EXPECT_EQ(shot.value("title"), "Varnelle");
    EXPECT_EQ(shot.value("icon"), "200 image/png");
    // A held frame says so, and how to run the animation.
    EXPECT_EQ(shot.value("line"), "Frame 300 is held: the picture after 300 steps. Without "
                                  "?step= the page runs the animation.");

    // A bad value is named, a long one by its start alone.
    const std::string longValue = "1234567890abcdefghijklmnopqrstuvwxyz" + std::string(2000, 'z');
    for (const auto& [bad, named] : {std::pair<std::string, std::string>{"x", "x"},
                                     {"1000001", "1000001"},
                                     {longValue, longValue.substr(0, 24) + "\u2026"}}) {
        const DriverRun run = drive(out, {"stills", bad});
        EXPECT_FALSE(succeeded(run)) << bad;
        EXPECT_NE(run.errors.find("?step= takes a whole number of steps from 0 to 1000000, not \"" +
                                  named + "\""),
                  std::string::npos)
            << run.errors.substr(0, 300);
        EXPECT_LT(run.errors.size(), 1000u);
    }
}

} // namespace
