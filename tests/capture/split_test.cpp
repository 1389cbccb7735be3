// split_test.cpp - how the capture shares the processors it may use between
// the drawing and the encoding
#include "capture/plan.h"
#include "testkit/named_case.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

cpu_set_t setOf(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return set;
}

std::vector<int> cpusOf(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

struct SplitCase : testkit::NamedCase {
    double share;
    std::vector<int> allowed, drawing, encoding;
    int encoders;
};

const std::vector<int> FIFTEEN = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// From four processors on, the drawing takes its share, rounded half up, of
// the first in the order of their numbers, whatever those are, and leaves the
// encoding one at least; below four, or with a share of 1, both share all.
const SplitCase SPLIT_CASES[] = {
    {"none", 0.5, {}, {}, {}, 1},
    {"one", 0.5, {3}, {3}, {3}, 1},
    {"two", 0.5, {0, 1}, {0, 1}, {0, 1}, 2},
    {"three", 1.0 / 3, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, 3},
    {"four_with_gaps", 0.5, {2, 3, 5, 7}, {2, 3}, {5, 7}, 2},
    {"five_half_rounds_up", 0.5, {0, 1, 2, 3, 4}, {0, 1, 2}, {3, 4}, 2},
    {"four_a_third", 1.0 / 3, {0, 1, 2, 3}, {0}, {1, 2, 3}, 3},
    {"four_two_thirds", 2.0 / 3, {0, 1, 2, 3}, {0, 1, 2}, {3}, 1},
    {"eight_a_third", 1.0 / 3, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2}, {3, 4, 5, 6, 7}, 5},
    {"fifteen_half", 0.5, FIFTEEN, {0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14}, 7},
    {"fifteen_two_thirds",
     2.0 / 3,
     FIFTEEN,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     {10, 11, 12, 13, 14},
     5},
    {"tiny_share_keeps_one", 0.01, {0, 1, 2, 3}, {0}, {1, 2, 3}, 3},
    {"large_share_leaves_one", 0.99, {0, 1, 2, 3}, {0, 1, 2}, {3}, 1},
    {"share_of_one_shares_all", 1, FIFTEEN, FIFTEEN, FIFTEEN, 15},
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, GivesTheDrawingItsShareFromFourProcessorsOn) {
    const SplitCase& c = GetParam();
    const capture::ProcessorSplit split = capture::splitProcessors(setOf(c.allowed), c.share);
    EXPECT_EQ(cpusOf(split.drawing), c.drawing);
    EXPECT_EQ(cpusOf(split.encoding), c.encoding);
    EXPECT_EQ(split.encoders, c.encoders);
}

INSTANTIATE_TEST_SUITE_P(Processors, Split, ::testing::ValuesIn(SPLIT_CASES), testkit::caseName);

} // namespace
