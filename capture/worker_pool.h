// worker_pool.h - the one way the capture hands work between threads: tasks on
// a pool of workers, lanes of tasks that run in order, and jobs whose results
// are taken back in order; with no workers, each runs as it is submitted
#pragma once

#include "capture/plan.h"
#include "capture/stop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace capture {

// How often a wait that a stop ends looks at the stop.
constexpr std::chrono::milliseconds STOP_POLL{20};

// Runs tasks on a fixed set of threads, in any order; each task's future
// says when it is done, and holds what it threw (a bad_alloc). The destructor
// runs what was submitted, then joins. Where fewer threads can be started
// than asked (a limit on processes), it has those; with none, submit runs the
// task before it returns. Its waits end where its stop comes first.
class WorkerPool {
  public:
    // Each thread first runs `open` where one is given (to make what it
    // keeps of its own, such as a GL context), and takes tasks only where
    // that returns true (not where it throws); the pool has the threads'
    // word when it is made. Where memory runs out as it starts them, it
    // ends those started and throws bad_alloc.
    // Its threads keep to the workers' processors.
    explicit WorkerPool(const Workers& workers, Stop stop = {},
                        const std::function<bool()>& open = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::future<void> submit(std::function<void()> task);
    // Runs task(0) to task(parts - 1) at once (with no thread, one after
    // another, here), and returns once every one has ended, rethrowing what
    // the lowest part that threw threw.
    void split(int parts, const std::function<void(int part)>& task);
    // Waits for `done` (a future): false where the stop came first.
    template <typename Future> bool await(const Future& done) const {
        while (done.wait_for(STOP_POLL) != std::future_status::ready) {
            if (stopped()) {
                return false;
            }
        }
        return true;
    }

    int size() const { return opened; } // threads that take tasks; may be 0

  private:
    // Starts the threads, each with its word in `words`.
    void startAll(const Workers& workers, const std::function<bool()>& open,
                  std::vector<std::future<bool>>& words);
    // Runs what was submitted, then joins the threads.
    void end();
    void work();

    Stop stopped;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::packaged_task<void()>> tasks;
    bool closed = false;
    std::vector<std::thread> threads;
    int opened = 0;
};

// Tasks that run one at a time, in the order submitted, each on whichever of
// the pool's threads takes it (with none, before submit returns): a sequence,
// such as a video piece's frames for its coder, amid the pool's other work.
// A task that throws ends the lane: the tasks after it do not run, and every
// one's future holds what it threw. A task never waits for another of the
// pool's, which may be queued behind it.
class Lane {
  public:
    explicit Lane(WorkerPool& pool) : pool(pool), queue(std::make_shared<Queue>()) {}
    // Drops the tasks not yet begun (their futures say so), and waits for
    // the one running.
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    std::future<void> submit(std::function<void()> task);
    template <typename Future> bool await(const Future& done) const { return pool.await(done); }

  private:
    struct Task {
        std::function<void()> run;
        std::promise<void> done;
    };
    struct Queue {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<Task> tasks;
        bool running = false;     // a pool task is running the lane's tasks
        std::exception_ptr ended; // what a task threw
    };
    static void runAll(Queue& queue);

    WorkerPool& pool;
    std::shared_ptr<Queue> queue; // shared with the pool's task that runs it
};

// Jobs of type Job run on a pool or a lane, their results taken back in the
// order the jobs were given: frames are drawn, or coded, at once, and written
// in order. At most `depth` jobs are in flight (with none where the pool has
// no threads), and one more while the oldest is taken.
template <typename Job, typename Runner = WorkerPool> class InOrder {
  public:
    InOrder(Runner& runner, std::size_t depth) : runner(runner), depth(depth) {}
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
        // Its place first, where memory may run out with nothing started:
        // once started, the job is held until its work has ended.
        inFlight.push_back({{}, std::move(job)});
        try {
            inFlight.back().done = runner.submit([&j, work = std::move(work)] { work(j); });
        } catch (...) {
            inFlight.pop_back();
            throw;
        }
        while (!inFlight.empty() && (inFlight.size() > depth ||
                                     inFlight.front().done.wait_for(std::chrono::seconds(0)) ==
                                         std::future_status::ready)) {
            if (!takeFront(take)) {
                return false;
            }
        }
        return true;
    }

    // Waits for every job and hands each to `take`, in order. Both end, false,
    // where the stop comes while they wait.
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
        if (!runner.await(inFlight.front().done)) {
            return false; // the destructor waits for it
        }
        Pending p = std::move(inFlight.front());
        inFlight.pop_front();
        p.done.get(); // rethrows what the worker threw
        return take(*p.job);
    }

    Runner& runner;
    std::size_t depth;
    std::deque<Pending> inFlight; // destroyed first; the destructor waits for them
};

// The jobs in flight of `perThread` for each of the pool's threads.
inline std::size_t depthOf(const WorkerPool& pool, int perThread = JOBS_PER_THREAD) {
    return std::size_t(std::max(perThread, 1)) * std::size_t(pool.size());
}

} // namespace capture
