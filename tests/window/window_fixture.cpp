// window_fixture.cpp - what the window tests share
#include "tests/window/window_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace window_test {

::testing::AssertionResult ProgramTest::connect(const VirtualDisplay& on) {
    // Checked before connecting, so that a server that failed to start is reported with its own
    // log.
    if (!on.ok()) {
        return ::testing::AssertionFailure() << on.serverName() << " did not start: " << on.log();
    }
    x = std::make_unique<xwin::Connection>(on.name());
    if (!x->ok()) {
        return ::testing::AssertionFailure() << "cannot connect to " << on.name();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ProgramTest::startOn(const VirtualDisplay& on, const Options& options,
                                                int waitMs) {
    // On a repeated start the new program is created before the assignment destroys the old one.
    program = std::make_unique<Program>(on, options);
    window = xwin::waitForWindow(x->get(), TITLE, waitMs);
    if (window == 0) {
        return ::testing::AssertionFailure()
               << "no window titled \"" << TITLE << "\"; stderr: " << program->errors();
    }
    return ::testing::AssertionSuccess();
}

// Needs a successful startOn first, since it uses the connection, the window and the program. The
// result is a raw wait status, to be decoded with exitedWith or WIFEXITED, and is empty if the
// process is still running at the timeout.
std::optional<int> ProgramTest::quitBy(Quit how, int waitMs) {
    switch (how) {
    case Quit::Escape:
        xwin::sendKey(x->get(), window, "Escape");
        break;
    case Quit::WindowManagerClose:
        xwin::sendDeleteWindow(x->get(), window);
        break;
    }
    return program->waitForExit(waitMs);
}

// A fatal failure here makes GoogleTest skip the test body, so tests can use the connection
// unchecked.
void WindowTest::SetUp() {
    ASSERT_TRUE(connect(display));
}

// Reads three bytes from p. They are promoted to int, so a difference can go negative without
// wrapping. For FRONT, green values 178 to 180 match.
bool near(const std::uint8_t* p, Rgb8 c) {
    return std::abs(p[0] - c.r) <= 1 && std::abs(p[1] - c.g) <= 1 && std::abs(p[2] - c.b) <= 1;
}

long countPixels(const xwin::Image& image, Rgb8 c) {
    long n = 0;
    for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        n += near(&image.rgb[i], c);
    }
    return n;
}

bool allBlack(const xwin::Image& image) {
    // all_of is true for an empty range, so without this check an image with no pixels would count
    // as black.
    return !image.rgb.empty() &&
           std::all_of(image.rgb.begin(), image.rgb.end(), [](std::uint8_t b) { return b == 0; });
}

// Gaps inside a row don't matter: pixels drawn at columns 3, 4 and 9 give {3, 9}.
std::vector<std::pair<int, int>> rowExtents(const xwin::Image& image) {
    std::vector<std::pair<int, int>> rows(image.height, {-1, -1});
    for (int y = 0; y < image.height; ++y) {
        for (int col = 0; col < image.width; ++col) {
            // Rows are packed without padding, three bytes a pixel: row 2, column 5 of a 640-wide
            // image starts at byte 3855.
            const std::uint8_t* p = &image.rgb[(std::size_t(y) * image.width + col) * 3];
            if (p[0] || p[1] || p[2]) {
                if (rows[y].first < 0) {
                    rows[y].first = col;
                }
                rows[y].second = col;
            }
        }
    }
    return rows;
}

bool hasRepaint(const Record& r) {
    return std::any_of(r.frames.begin(), r.frames.end(),
                       [](const harness::Frame& f) { return f.source == "repaint"; });
}

Options frozenAtStart() {
    Options options;
    options.freezeAfterSteps = 0;
    return options;
}

void expectSameFrames(const Record& a, const Record& b, long steps) {
    const auto fa = a.idleFrames();
    const auto fb = b.idleFrames();
    // The sizes are asserted first to keep the indexing below in range. A failure returns from
    // this helper only, and the calling test carries on.
    ASSERT_EQ(fa.size(), std::size_t(steps));
    ASSERT_EQ(fb.size(), std::size_t(steps));
    for (long i = 0; i < steps; ++i) {
        ASSERT_EQ(fa[i], fb[i]) << "first difference in the frame after step " << i + 1;
    }
}

// The last row that qualifies wins, so VISIBLE must be in ascending step order. If it held {10,
// 98} and {12, 95}, step 11 would give 98; steps before the first row give 100.
int expectedCubes(long step) {
    int cubes = 100;
    for (const VisibleRow& row : VISIBLE) {
        if (row.step <= step) {
            cubes = row.cubes;
        }
    }
    return cubes;
}

std::vector<float> numbers(const std::string& dumpLine) {
    std::istringstream in(dumpLine);
    std::string name;
    in >> name;
    std::vector<float> out;
    // Stops at the first word that isn't a number, or at the end; a line with only a call name
    // gives an empty vector.
    for (float f; in >> f;) {
        out.push_back(f);
    }
    return out;
}

} // namespace window_test
