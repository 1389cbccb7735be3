// random_test.cpp - the fixed random source, fresh: this binary builds no scene
#include "sim/random.h"

#include <gtest/gtest.h>

#include <algorithm>

// Needs the source untouched: CTest runs each case in a process of its own.
TEST(NextRandom, FreshSourceFollowsTheKnownSequence) {
    // The classic LCG with multiplier 214013, increment 2531011 and state 1,
    // as published for the C runtime's rand().
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(nextRandom(), expected[i]) << "draw " << i + 1;
    }
}

TEST(NextRandom, StaysWithinFifteenBits) {
    int lowest = 32767;
    int highest = 0;
    for (int i = 0; i < 1 << 20; ++i) {
        const int r = nextRandom();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 32767);
        lowest = std::min(lowest, r);
        highest = std::max(highest, r);
    }
    // A million draws reach both ends: the full range is in use.
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(highest, 32767);
}
