// read_picture.h - a PNG read for a test: a failure to read is the test's
#pragma once

#include "testkit/picture.h"

#include <gtest/gtest.h>

#include <string>

// The picture of `path`; on failure a 0 x 0 one, the GoogleTest failure saying why.
inline testkit::Picture readPicture(const std::string& path) {
    testkit::Picture picture;
    std::string error;
    EXPECT_TRUE(testkit::readPng(path, picture, error)) << error;
    return picture;
}
