// arm64_test.cpp - the arm64 capture, under qemu-user, against this build's
#include "testkit/capture_tool.h"
#include "testkit/child_process.h"
#include "testkit/exit_status.h"
#include "testkit/read_picture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Every 130th frame: the start, cubes moving, spinning and gone, and the first
// all-black frame, 1040.
constexpr int EVERY = 130;
constexpr int LAST = 1040;

std::string frameName(const testkit::ScratchDir& dir, const char* prefix, int step) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d.png", prefix, step);
    return dir / name;
}

TEST(Arm64Capture, DrawsTheStillsOfThisBuildBarLlvmpipesEdgeFlips) {
    testkit::ScratchDir out;
    const std::vector<std::string> frames = {"-q", "--every", std::to_string(EVERY), "-o"};

    std::vector<std::string> here = frames;
    here.push_back(out / "amd64-%04d.png");
    const tool::Result native = tool::capture(here);
    ASSERT_TRUE(native.exited(0)) << native.errors;

    testkit::Command arm64;
    arm64.argv = {VARNELLE_QEMU, "-L", VARNELLE_ARM64_SYSROOT, VARNELLE_ARM64_CAPTURE};
    arm64.argv.insert(arm64.argv.end(), frames.begin(), frames.end());
    arm64.argv.push_back(out / "arm64-%04d.png");
    arm64.stderrTo = out / "arm64.err";
    arm64.dieWithParent = true;
    const int status = testkit::run(arm64);
    ASSERT_TRUE(testkit::exitedWith(status, 0))
        << "status " << status << ": " << testkit::readFile(out / "arm64.err");

    // Mesa's llvmpipe on arm64 puts a pixel here and there along an edge on
    // the other side, in lines one pixel wide; anything more is a fault.
    for (int step = 0; step <= LAST; step += EVERY) {
        const testkit::PictureDiff d =
            testkit::comparePictures(readPicture(frameName(out, "arm64-", step)),
                                     readPicture(frameName(out, "amd64-", step)), 0);
        EXPECT_TRUE(d.matches(INT_MAX)) << "step " << step << ": " << d.describe();
    }
    // The rule tells neighbouring frames apart: arm64's 520 is not 521 here.
    const tool::Result next = tool::capture({"-q", "--step", "521", "-o", out / "next.png"});
    ASSERT_TRUE(next.exited(0)) << next.errors;
    const testkit::PictureDiff off = testkit::comparePictures(
        readPicture(frameName(out, "arm64-", 520)), readPicture(out / "next.png"), 0);
    EXPECT_FALSE(off.matches(INT_MAX)) << "step 520 against 521: " << off.describe();
}

} // namespace
