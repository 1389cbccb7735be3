// progress_test.cpp - the capture's progress line at every width
#include "capture/progress.h"
#include "testkit/named_case.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct LineCase : testkit::NamedCase {
    int columns;
    const char* line; // what it draws for 37 of 1041 frames at 25 fps, 0:40 left
};

class ProgressLine : public ::testing::TestWithParam<LineCase> {};

// Fields go whole where they do not fit, the least needed first, and the bar
// takes only what they leave; the last column is never written.
TEST_P(ProgressLine, KeepsWholeFields) {
    const LineCase& c = GetParam();
    const std::string line = capture::progressLine(37, 1041, 25.04, "0:40 left", c.columns);
    EXPECT_EQ(line, c.line);
    EXPECT_LT(int(line.size()), std::max(c.columns, 1));
}

// "37/1041 frames  25.0 fps  0:40 left" is 35 characters.
INSTANTIATE_TEST_SUITE_P(
    Widths, ProgressLine,
    ::testing::Values(
        LineCase{"wide", 80,
                 "[#.............................] 37/1041 frames  25.0 fps  0:40 left"},
        LineCase{"bar_shrinks", 50, "[...........] 37/1041 frames  25.0 fps  0:40 left"},
        LineCase{"smallest_bar", 44, "[.....] 37/1041 frames  25.0 fps  0:40 left"},
        LineCase{"no_room_for_a_bar", 43, "37/1041 frames  25.0 fps  0:40 left"},
        LineCase{"all_numbers_just_fit", 36, "37/1041 frames  25.0 fps  0:40 left"},
        LineCase{"speed_gone_bar_in_its_room", 35, "[......] 37/1041 frames  0:40 left"},
        LineCase{"speed_gone", 33, "37/1041 frames  0:40 left"},
        LineCase{"time_gone_bar_in_its_room", 25, "[.......] 37/1041 frames"},
        LineCase{"time_gone", 19, "37/1041 frames"}, LineCase{"word_goes_last", 14, "37/1041"},
        LineCase{"nothing_fits", 7, ""}, LineCase{"no_columns", 0, ""}),
    testkit::caseName);

} // namespace
