// split_test.cpp - how the capture shares the processors it may use between
// the drawing and the encoding
#include "capture/worker_pool.h"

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

struct SplitCase {
    const char* name;
    std::vector<int> allowed, drawing, encoding;
    int encoders;
};

// From four processors on, the drawing takes the first half, rounded up, in
// the order of their numbers, whatever those are; below four, both share all.
const SplitCase SPLIT_CASES[] = {
    {"none", {}, {}, {}, 1},
    {"one", {3}, {3}, {3}, 1},
    {"two", {0, 1}, {0, 1}, {0, 1}, 2},
    {"three", {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, 3},
    {"four_with_gaps", {2, 3, 5, 7}, {2, 3}, {5, 7}, 2},
    {"five", {0, 1, 2, 3, 4}, {0, 1, 2}, {3, 4}, 2},
    {"fifteen",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
     {0, 1, 2, 3, 4, 5, 6, 7},
     {8, 9, 10, 11, 12, 13, 14},
     7},
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, GivesTheDrawingTheFirstHalfFromFourProcessorsOn) {
    const SplitCase& c = GetParam();
    const capture::ProcessorSplit split = capture::splitProcessors(setOf(c.allowed));
    EXPECT_EQ(cpusOf(split.drawing), c.drawing);
    EXPECT_EQ(cpusOf(split.encoding), c.encoding);
    EXPECT_EQ(split.encoders, c.encoders);
}

INSTANTIATE_TEST_SUITE_P(Processors, Split, ::testing::ValuesIn(SPLIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
