// worker_pool.h - the pool of threads that run the drawing and the encoders' work, and the
// in-order hand-over of its results
#pragma once

#include "capture/plan.h"
#include "capture/process.h"
#include "capture/threads.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace capture {

// How often a wait that an interrupt ends looks at the interrupt.
constexpr std::chrono::milliseconds INTERRUPT_POLL{20};

// Waits for `future` to be ready: false where an interrupt came first.
template <typename Future> bool awaitUnlessInterrupted(const Future& future) {
    while (future.wait_for(INTERRUPT_POLL) != std::future_status::ready) {
        if (interrupted()) {
            return false;
        }
    }
    return true;
}

// Items handed from threads to threads in the order pushed. pop waits for
// one; once the queue is closed, pop takes what is left and then returns
// false at once.
template <typename T> class BlockingQueue {
  public:
    void push(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(std::move(item));
        }
        ready.notify_one();
    }
    bool pop(T& item) {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return !items.empty() || closed; });
        if (items.empty()) {
            return false;
        }
        item = std::move(items.front());
        items.pop_front();
        return true;
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        ready.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool closed = false;
};

// Runs tasks on a fixed set of threads, in any order; each task's future
// says when it is done. The destructor runs what was submitted, then joins.
// Where fewer threads can be started than asked (a limit on processes), it
// has those; with none, submit runs the task before it returns.
class WorkerPool {
  public:
    // Each thread first runs `open` where one is given (to make what it
    // keeps of its own, such as a GL context), and takes tasks only where
    // that returns true; the pool has the threads' word when it is made.
    // Its threads keep to the workers' processors.
    explicit WorkerPool(const Workers& workers, const std::function<bool()>& open = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::future<void> submit(std::function<void()> task);
    int size() const { return opened; } // threads that take tasks; may be 0

  private:
    void work();

    BlockingQueue<std::packaged_task<void()>> tasks;
    std::vector<std::thread> threads;
    int opened = 0;
};

// Jobs of type Job run on a pool of threads, their results taken back in
// the order the jobs were given: frames are drawn, or coded, at once, and
// written in order. At most `perThread` jobs a thread are in flight
// (JOBS_PER_THREAD unless given), and one more while the oldest is taken.
constexpr int JOBS_PER_THREAD = 2;
template <typename Job> class InOrder {
  public:
    explicit InOrder(const Workers& workers, const std::function<bool()>& open = {},
                     int perThread = JOBS_PER_THREAD)
        : pool(workers, open), depth(std::size_t(std::max(perThread, 1))) {}
    ~InOrder() {
        for (Pending& p : inFlight) {
            p.done.wait(); // a worker may still be at it
        }
    }
    InOrder(const InOrder&) = delete;
    InOrder& operator=(const InOrder&) = delete;

    // Starts `work` on `job`, then hands `take` every job at the front that
    // is done, waiting for the oldest while too many are in flight. False as
    // soon as `take` returns false.
    template <typename Take>
    bool submit(std::shared_ptr<Job> job, std::function<void(Job&)> work, Take take) {
        Job& j = *job;
        inFlight.push_back(
            {pool.submit([&j, work = std::move(work)] { work(j); }), std::move(job)});
        while (!inFlight.empty() && (inFlight.size() > depth * std::size_t(pool.size()) ||
                                     inFlight.front().done.wait_for(std::chrono::seconds(0)) ==
                                         std::future_status::ready)) {
            if (!takeFront(take)) {
                return false;
            }
        }
        return true;
    }

    // Waits for every job and hands each to `take`, in order. Both end, false,
    // where an interrupt comes while they wait.
    template <typename Take> bool drain(Take take) {
        while (!inFlight.empty()) {
            if (!takeFront(take)) {
                return false;
            }
        }
        return true;
    }

  private:
    struct Pending {
        std::future<void> done;
        std::shared_ptr<Job> job;
    };

    template <typename Take> bool takeFront(Take& take) {
        if (!awaitUnlessInterrupted(inFlight.front().done)) {
            return false; // the destructor waits for it
        }
        Pending p = std::move(inFlight.front());
        inFlight.pop_front();
        p.done.get(); // rethrows what the worker threw
        return take(*p.job);
    }

  public:
    const WorkerPool& threads() const { return pool; }

  private:
    WorkerPool pool;
    std::size_t depth;
    std::deque<Pending> inFlight; // destroyed first; the destructor waits for them
};

// Frames that several threads take turns at, in frame order: frame k's turn
// comes once frame k - 1's is done. A failure or a stop ends the turns of the
// frames after it, and wakes those who wait for them.
class Turns {
  public:
    // Waits until it is frame k's turn: true then, false once that turn will
    // not come.
    bool await(long k) {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this, k] { return next == k || endedAt < k; });
        return next == k;
    }
    void done(long k) {
        change([this, k] { next = k + 1; });
    }
    // Frame k's turn was taken and failed: no turn after it comes.
    void fail(long k) {
        change([this, k] { endedAt = std::min(endedAt, k); });
    }
    // No turn that has not yet come will come.
    void stop() {
        change([this] { endedAt = std::min(endedAt, next); });
    }

  private:
    template <typename F> void change(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        ready.notify_all();
    }

    std::mutex mutex;
    std::condition_variable ready;
    long next = 0;
    long endedAt = std::numeric_limits<long>::max();
};

} // namespace capture
