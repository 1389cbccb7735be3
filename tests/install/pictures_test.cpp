// pictures_test.cpp - the installed pictures as script/capture makes them: the
// README's and the icons, byte for byte, and each icon as a program that reads
// it through libpng sees it: RGBA, its corners transparent, every opaque pixel
// the capture's still of the same size and step
#include "testkit/capture_tool.h"
#include "testkit/child_process.h"
#include "testkit/exit_status.h"
#include "testkit/named_case.h"
#include "testkit/picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using testkit::ScratchDir;

// This build installed into a scratch prefix, once a process.
const std::string& prefix() {
    static const ScratchDir tree("varnelle-pictures");
    static const std::string path = [] {
        testkit::Command install;
        install.argv = {VARNELLE_CMAKE, "--install", VARNELLE_BUILD_DIR, "--prefix", tree.path()};
        install.stderrTo = tree / "install.err";
        const int status = testkit::run(install);
        EXPECT_TRUE(testkit::exitedWith(status, 0))
            << "cmake --install: status " << status << ": " << tool::readFile(tree / "install.err");
        return tree.path();
    }();
    return path;
}

// A picture as script/capture makes it: the capture's options, and for an
// icon the icon tool over that still.
struct PictureCase : testkit::NamedCase {
    const char* installed; // below the prefix
    const char* options;   // the capture's, one space between each
    bool icon;
};

// The commands of script/capture, each with the file it makes.
const std::vector<PictureCase> PICTURES = {
    {"animation", "share/doc/varnelle/docs/varnelle.gif", "--size 320 --every 2 --fps 25", false},
    {"start", "share/doc/varnelle/docs/start.png", "--size 400 --step 0", false},
    {"spinning", "share/doc/varnelle/docs/spinning.png", "--size 400 --step 520", false},
    {"icon_16", "share/icons/hicolor/16x16/apps/varnelle.png", "--size 16 --step 520", true},
    {"icon_22", "share/icons/hicolor/22x22/apps/varnelle.png", "--size 22 --step 520", true},
    {"icon_24", "share/icons/hicolor/24x24/apps/varnelle.png", "--size 24 --step 520", true},
    {"icon_32", "share/icons/hicolor/32x32/apps/varnelle.png", "--size 32 --step 520", true},
    {"icon_48", "share/icons/hicolor/48x48/apps/varnelle.png", "--size 48 --step 520", true},
    {"icon_64", "share/icons/hicolor/64x64/apps/varnelle.png", "--size 64 --step 520", true},
    {"icon_128", "share/icons/hicolor/128x128/apps/varnelle.png", "--size 128 --step 520", true},
    {"icon_256", "share/icons/hicolor/256x256/apps/varnelle.png", "--size 256 --step 520", true},
};

std::vector<PictureCase> icons() {
    std::vector<PictureCase> found;
    for (const PictureCase& c : PICTURES) {
        if (c.icon) {
            found.push_back(c);
        }
    }
    return found;
}

// The capture's still of the case (its name's extension chosen by the case's
// file) in `dir`; "" where the capture failed, the test's failure saying why.
std::string captureOf(const PictureCase& c, const ScratchDir& dir) {
    const std::string installed = c.installed;
    const std::string still = dir / ("still" + installed.substr(installed.rfind('.')));
    std::vector<std::string> args = {"-q", "-o", still};
    std::istringstream options(c.options);
    for (std::string option; options >> option;) {
        args.push_back(option);
    }
    const tool::Result r = tool::capture(args);
    EXPECT_TRUE(r.exited(0)) << "status " << r.status << ": " << r.errors;
    return r.exited(0) ? still : "";
}

// The icon the icon tool makes of `still` in `dir`; "" where it failed.
std::string iconOf(const std::string& still, const ScratchDir& dir) {
    testkit::Command make;
    make.argv = {VARNELLE_ICON_TOOL, still, dir / "icon.png"};
    make.stderrTo = dir / "icon.err";
    const int status = testkit::run(make);
    EXPECT_TRUE(testkit::exitedWith(status, 0))
        << "varnelle_icon: status " << status << ": " << tool::readFile(dir / "icon.err");
    return testkit::exitedWith(status, 0) ? dir / "icon.png" : "";
}

class InstalledPicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(InstalledPicture, IsTheBytesScriptCaptureWrites) {
    const PictureCase& c = GetParam();
    ScratchDir dir;
    std::string made = captureOf(c, dir);
    ASSERT_NE(made, "");
    if (c.icon) {
        made = iconOf(made, dir);
        ASSERT_NE(made, "");
    }
    const std::string installed = tool::readFile(prefix() + "/" + c.installed);
    ASSERT_NE(installed, "") << c.installed << " is not installed, or empty";
    EXPECT_TRUE(tool::readFile(made) == installed)
        << c.installed << " (" << installed.size() << " bytes) is not what script/capture writes ("
        << tool::readFile(made).size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Checked, InstalledPicture, ::testing::ValuesIn(PICTURES),
                         testkit::caseName);

// An icon as a program reads it: RGBA at the size of its folder, the four
// corners (which the scene leaves black) transparent, every pixel either
// transparent where the still is black or opaque with the still's colour.
void expectIconOfStill(const std::string& path, const testkit::Picture& still) {
    SCOPED_TRACE(path);
    testkit::RgbaPicture icon;
    std::string error;
    ASSERT_TRUE(testkit::readPngRgba(path, icon, error)) << error;
    EXPECT_TRUE(icon.rgbaFile) << "not an RGBA PNG: its alpha is libpng's own";
    ASSERT_EQ(icon.width, still.width);
    ASSERT_EQ(icon.height, still.height);
    const int w = icon.width, h = icon.height;
    const std::pair<int, int> corners[] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
    for (const auto& [x, y] : corners) {
        EXPECT_EQ(icon.rgba[(std::size_t(y) * w + x) * 4 + 3], 0)
            << "the corner " << x << "," << y << " is not transparent";
    }
    long opaque = 0, wrong = 0;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        const std::uint8_t* p = &icon.rgba[i * 4];
        const std::uint8_t* s = &still.rgb[i * 3];
        const bool black = s[0] == 0 && s[1] == 0 && s[2] == 0;
        if (p[3] == 255 && p[0] == s[0] && p[1] == s[1] && p[2] == s[2]) {
            ++opaque;
        } else if (p[3] != 0 || !black) {
            if (wrong++ == 0) {
                ADD_FAILURE() << "pixel " << i % w << "," << i / w << ": RGBA " << int(p[0]) << " "
                              << int(p[1]) << " " << int(p[2]) << " " << int(p[3])
                              << ", the still's RGB " << int(s[0]) << " " << int(s[1]) << " "
                              << int(s[2]);
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels unlike the still's";
    EXPECT_GT(opaque, 0) << "no opaque pixel at all";
}

class InstalledIcon : public ::testing::TestWithParam<PictureCase> {};

TEST_P(InstalledIcon, IsTheStillWithATransparentBackground) {
    const PictureCase& c = GetParam();
    ScratchDir dir;
    const std::string still = captureOf(c, dir);
    ASSERT_NE(still, "");
    testkit::Picture picture;
    std::string error;
    ASSERT_TRUE(testkit::readPng(still, picture, error)) << error;
    expectIconOfStill(prefix() + "/" + c.installed, picture);
    // And the icon as script/capture would make it again, however it is checked in.
    const std::string made = iconOf(still, dir);
    ASSERT_NE(made, "");
    expectIconOfStill(made, picture);
}

INSTANTIATE_TEST_SUITE_P(Sizes, InstalledIcon, ::testing::ValuesIn(icons()), testkit::caseName);

} // namespace
