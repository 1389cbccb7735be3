// alloc_test.cpp - a step of the whole scene touches no heap
#include "alloc_counter.h"
#include "scene.h"

#include <gtest/gtest.h>

#include <memory>

TEST(Allocation, CounterSeesAnAllocation) {
    alloc_counter::arm();
    auto p = std::make_unique<int>(7);
    const long seen = alloc_counter::disarm();
    EXPECT_EQ(*p, 7);
    EXPECT_GE(seen, 1);
}

TEST(Allocation, SceneStepsAllocateNothing) {
    alloc_counter::arm();
    // Past the last cube's end, so every kind of step is taken.
    for (int step = 0; step < 1100; ++step) {
        stepScene();
    }
    EXPECT_EQ(alloc_counter::disarm(), 0);
}
