// alloc_test.cpp - a step of the whole scene touches no heap
#include "sim/scene.h"
#include "testkit/alloc_counter.h"

#include <gtest/gtest.h>

#include <new>

TEST(Allocation, CounterSeesAnAllocation) {
    testkit::armAllocCounter();
    // A call of the function itself: a compiler may drop the allocation of a
    // new-expression whose result it can see through (clang does).
    void* p = ::operator new(sizeof(int));
    const long seen = testkit::disarmAllocCounter();
    ::operator delete(p);
    EXPECT_GE(seen, 1);
}

TEST(Allocation, SceneStepsAllocateNothing) {
    testkit::armAllocCounter();
    // Past the last cube's end, so every kind of step is taken.
    for (int step = 0; step < 1100; ++step) {
        stepScene();
    }
    EXPECT_EQ(testkit::disarmAllocCounter(), 0);
}
