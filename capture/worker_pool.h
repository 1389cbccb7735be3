// worker_pool.h - a few threads that run the encoders' independent work
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace capture {

// Runs tasks on a fixed set of threads, in any order; each task's future
// says when it is done. The destructor runs what was submitted, then joins.
class WorkerPool {
  public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::future<void> submit(std::function<void()> task);
    int size() const { return int(threads.size()); }

  private:
    void work();

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::packaged_task<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// Encoder threads for a capture: one for each processor this process may run
// on, at most 16. They share the processors with the drawing: on a small
// machine the encoding is most of the work, and must be able to use them all.
int encoderThreads();

} // namespace capture
