// exit_guard.cpp - the tests' main: a test program that exit() ends early fails
#include "testkit/exit_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace testkit {

namespace {

std::atomic<bool> testsEnded{false};
std::atomic<bool> exitAllowed{false};

// Registered after the static objects' destructors, so it runs before them.
void onExit() {
    if (!testsEnded && !exitAllowed) {
        std::fputs("exit() was called before the tests ended: the run fails\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

} // namespace

void allowExit() {
    exitAllowed = true;
}

} // namespace testkit

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::atexit(testkit::onExit);
    const int status = RUN_ALL_TESTS();
    testkit::testsEnded = true;
    return status;
}
