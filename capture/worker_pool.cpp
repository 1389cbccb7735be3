// worker_pool.cpp - a few threads that run the encoders' independent work
#include "capture/worker_pool.h"

#include <sched.h>

#include <algorithm>

namespace capture {

WorkerPool::WorkerPool(int count) {
    threads.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([this] { work(); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    ready.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
}

std::future<void> WorkerPool::submit(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(packaged));
    }
    ready.notify_one();
    return done;
}

void WorkerPool::work() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (tasks.empty()) {
                return;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task(); // an exception, such as bad_alloc, goes into its future
    }
}

int encoderThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cpus, 1, 16);
}

} // namespace capture
