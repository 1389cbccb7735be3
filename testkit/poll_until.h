// poll_until.h - waiting for a condition with a deadline, for tests and tools that
// watch another process
#pragma once

#include <chrono>
#include <thread>

// Checks `ready` every `intervalMs` until it holds (true) or `timeoutMs` have
// passed (false). `ready` is checked once more at the deadline.
template <typename Ready> bool pollUntil(Ready&& ready, int timeoutMs, int intervalMs = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (ready()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
}
