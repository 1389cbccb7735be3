// picture_diff.cpp - pictures compared with a rasteriser's allowance
#include "tests/support/picture_diff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

// Marks the pixels with a channel off by more than the tolerance, then counts those whose whole 3
// x 3 block is marked, so scattered pixels and thin lines erode away.
PictureDiff comparePictures(const png::Picture& a, const png::Picture& b, int tolerance) {
    PictureDiff d;
    // No 3 x 3 block fits below 3 pixels; -1 makes matches() fail, even for two unread 0 x 0
    // pictures.
    if (a.width != b.width || a.height != b.height || a.width < 3 || a.height < 3) {
        d.differing = d.afterErosion = -1;
        return d;
    }
    const int w = a.width, h = a.height;
    std::vector<bool> off(std::size_t(w) * h);
    for (std::size_t i = 0; i < off.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            off[i] = off[i] || std::abs(int(a.rgb[i * 3 + c]) - int(b.rgb[i * 3 + c])) > tolerance;
        }
        d.differing += off[i];
    }
    // Border pixels lack eight neighbours: a wholly differing 3 x 3 picture gives 9, then 1.
    for (int y = 1; y + 1 < h; ++y) {
        for (int x = 1; x + 1 < w; ++x) {
            bool all = true;
            for (int dy = -1; dy <= 1 && all; ++dy) {
                for (int dx = -1; dx <= 1 && all; ++dx) {
                    all = off[std::size_t(y + dy) * w + (x + dx)];
                }
            }
            d.afterErosion += all;
        }
    }
    return d;
}

std::string PictureDiff::describe() const {
    if (differing < 0) {
        return "the sizes differ";
    }
    return std::to_string(differing) + " pixels differ, " + std::to_string(afterErosion) +
           " after erosion";
}

png::Picture readPicture(const std::string& path) {
    png::Picture picture;
    std::string error;
    // ASSERT_TRUE would not compile in a function returning a value.
    EXPECT_TRUE(png::readFile(path, picture, error)) << error;
    return picture;
}
