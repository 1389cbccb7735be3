// reference_test.cpp - this build draws and writes what another build of the
// same tree does (another compiler, or no sanitizers): frame for frame in the
// real window, byte for byte in the capture's files
#include "testkit/capture_tool.h"
#include "testkit/exit_status.h"
#include "testkit/named_case.h"
#include "testkit/window_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the same work with this build's programs and with those under the configured reference
// directory, and requires equal results. The demo's two runs are compared as lists of (step, hash)
// pairs, the capture tool's as whole output files. With no directory configured, every test here
// skips.
const std::string REFERENCE = VARNELLE_REFERENCE_BUILD;
constexpr int WAIT_MS = 60000;

// A macro because GTEST_SKIP returns from the function it is expanded in: inside a helper it would
// leave only the helper, and the test would run on.
#define NEEDS_REFERENCE()                                                                          \
    if (REFERENCE.empty()) {                                                                       \
        GTEST_SKIP() << "no reference build (configure with -DVARNELLE_REFERENCE_BUILD=DIR)";      \
    }

// The idle frames of an 1,100-step run, as (step, hash) pairs.
std::vector<std::pair<long, std::string>> run1100(const harness::VirtualDisplay& display,
                                                  const harness::Options& options) {
    harness::Program program(display, options);
    const auto status = program.waitForExit(WAIT_MS);
    // EXPECT, since a fatal ASSERT cannot be used in a function that returns a value. After a bad
    // exit the frames are still returned.
    EXPECT_TRUE(testkit::exitedWith(status, 0))
        << "status " << status.value_or(-1) << ": " << program.errors();
    return program.record().idleFrames();
}

TEST(ReferenceBuild, DemoDrawsTheSameFrames) {
    NEEDS_REFERENCE();
    harness::VirtualDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    harness::Options options;
    options.exitAfterSteps = 1100;
    const auto ours = run1100(display, options);
    options.program = REFERENCE + "/app/varnelle";
    options.recorder = REFERENCE + "/tests/libvarnelle_recorder.so";
    const auto theirs = run1100(display, options);
    // Both lengths are checked before the loop, which indexes theirs by the size of ours.
    ASSERT_EQ(ours.size(), 1100u);
    ASSERT_EQ(theirs.size(), 1100u);
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(ours[i], theirs[i]) << "first difference in the frame after step " << i + 1;
    }
}

struct Output : testkit::NamedCase {
    std::vector<std::string> args;
};

class ReferenceCapture : public ::testing::TestWithParam<Output> {};

TEST_P(ReferenceCapture, WritesTheSameBytes) {
    NEEDS_REFERENCE();
    testkit::ScratchDir dir;
    std::string files[2];
    for (int which = 0; which < 2; ++which) {
        // The index keeps the two outputs apart in one directory and leaves the extension last:
        // 0-anim.gif, then 1-anim.gif.
        const std::string out = dir / (std::to_string(which) + "-" + GetParam().name);
        std::vector<std::string> args = {"-o", out};
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        tool::RunOptions run;
        if (which == 1) {
            run.program = REFERENCE + "/capture/varnelle-capture";
        }
        const tool::Result r = tool::capture(args, run);
        ASSERT_TRUE(r.exited(0)) << r.errors;
        files[which] = tool::readFile(out);
    }
    // Two empty files would compare equal.
    EXPECT_FALSE(files[0].empty());
    // A plain == keeps the binary contents out of the failure message.
    EXPECT_TRUE(files[0] == files[1]) << GetParam().name << " differs from the reference build's";
}

INSTANTIATE_TEST_SUITE_P(Formats, ReferenceCapture,
                         ::testing::Values(Output{"anim.gif", {"--size", "160", "--every", "4"}},
                                           Output{"still.png", {"--step", "520"}},
                                           Output{"stream.y4m", {"--size", "64", "--to", "100"}}),
                         [](const auto& info) {
                             // GoogleTest names allow no dot, so anim.gif becomes anim; the stems
                             // must therefore stay distinct.
                             std::string n = info.param.name;
                             return n.substr(0, n.find('.'));
                         });

} // namespace
