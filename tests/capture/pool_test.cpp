// pool_test.cpp - the capture's one way of handing work between threads: the
// pool's tasks, its lanes, its jobs taken back in order, its waits that a
// stop ends, and the frame buffers its writers share
#include "capture/frame_writer.h"
#include "capture/worker_pool.h"
#include "testkit/named_case.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The operator new of this thread that throws bad_alloc: the one this many
// allocations from now, or none (-1).
thread_local long allocationsBeforeFailure = -1;

} // namespace

// None of the three inlined, where the compiler would see free given what
// malloc gave through new, which it takes for a mismatch; malloc and free,
// so that a sanitizer sees them.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

capture::Workers threads(int n) {
    capture::Workers w;
    w.threads = n;
    return w;
}

// A gate that tasks wait at until the test opens it.
class Gate {
  public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return opened; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// Opens a gate once `bound` has passed, unless it is gone first: so that a
// fault that would wait at the gate for ever ends, and is seen.
class Failsafe {
  public:
    Failsafe(Gate& gate, std::chrono::seconds bound)
        : thread([this, &gate, bound] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!changed.wait_for(lock, bound, [this] { return over; })) {
                  gate.open();
              }
          }) {}
    ~Failsafe() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            over = true;
        }
        changed.notify_all();
        thread.join();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
    std::thread thread;
};

// The pool's threads: none (every task run as it is submitted, as where no
// thread can be started), one, and several.
struct PoolCase : testkit::NamedCase {
    int threads;
};
class Pool : public ::testing::TestWithParam<PoolCase> {};

INSTANTIATE_TEST_SUITE_P(Threads, Pool,
                         ::testing::Values(PoolCase{"none", 0}, PoolCase{"one", 1},
                                           PoolCase{"three", 3}),
                         testkit::caseName);

// A lane's tasks run one at a time, in the order submitted, whatever the
// threads: while the first is held at a gate, none after it runs (with
// threads free to take them), and each sees the one before it done.
TEST_P(Pool, ALaneRunsItsTasksOneAtATimeInOrder) {
    capture::WorkerPool pool(threads(GetParam().threads));
    ASSERT_EQ(pool.size(), GetParam().threads);
    constexpr int TASKS = 40;
    std::mutex order;
    std::vector<int> ran;
    std::atomic<int> running{0}, most{0};
    Gate gate;
    const bool held = pool.size() > 0; // with no thread, the first runs as it is submitted
    std::vector<std::future<void>> done;
    {
        capture::Lane lane(pool);
        for (int i = 0; i < TASKS; ++i) {
            done.push_back(lane.submit([&, i] {
                most = std::max(most.load(), ++running);
                if (i == 0 && held) {
                    gate.pass();
                }
                {
                    std::lock_guard<std::mutex> lock(order);
                    ran.push_back(i);
                }
                --running;
            }));
        }
        if (held) {
            // Every task but the first is queued behind it, none begun.
            for (int i = 1; i < TASKS; ++i) {
                EXPECT_NE(done[std::size_t(i)].wait_for(std::chrono::seconds(0)),
                          std::future_status::ready)
                    << i;
            }
            gate.open();
        }
        for (std::future<void>& d : done) {
            d.get();
        }
    }
    std::vector<int> inOrder(TASKS);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(ran, inOrder);
    EXPECT_EQ(most.load(), 1);
}

// With no thread, a task has run by the time submit returns, on the thread
// that submitted it: a pool's, a lane's, and each part of a split.
TEST(PoolInline, WithNoThreadEachTaskRunsAsItIsSubmitted) {
    capture::WorkerPool pool(threads(0));
    ASSERT_EQ(pool.size(), 0);
    const std::thread::id here = std::this_thread::get_id();
    std::thread::id where;
    std::future<void> task = pool.submit([&] { where = std::this_thread::get_id(); });
    ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(where, here);
    capture::Lane lane(pool);
    where = {};
    std::future<void> laned = lane.submit([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(laned.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(where, here);
    std::vector<int> parts;
    pool.split(4, [&](int part) {
        EXPECT_EQ(std::this_thread::get_id(), here);
        parts.push_back(part);
    });
    EXPECT_EQ(parts, (std::vector<int>{0, 1, 2, 3}));
}

// A thread whose `open` throws (memory that ran out making its context) is
// one that did not open: it takes no task, and the pool makes do with those
// that did, or with none, running each task as it is submitted.
TEST(PoolOpen, AThreadWhoseOpenThrowsTakesNoTask) {
    std::atomic<int> opens{0};
    capture::WorkerPool pool(threads(3), {}, [&opens] {
        if (opens++ > 0) {
            throw std::bad_alloc();
        }
        return true;
    });
    EXPECT_EQ(opens.load(), 3);
    ASSERT_EQ(pool.size(), 1);
    std::atomic<int> ran{0};
    std::vector<std::future<void>> done;
    done.reserve(8);
    for (int i = 0; i < 8; ++i) {
        done.push_back(pool.submit([&ran] { ++ran; }));
    }
    for (std::future<void>& d : done) {
        d.get();
    }
    EXPECT_EQ(ran.load(), 8);

    capture::WorkerPool none(threads(2), {}, []() -> bool { throw std::bad_alloc(); });
    ASSERT_EQ(none.size(), 0);
    const std::thread::id here = std::this_thread::get_id();
    std::thread::id where;
    std::future<void> task = none.submit([&where] { where = std::this_thread::get_id(); });
    ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(where, here);
}

// Memory that runs out as the pool starts its threads, at whichever of its
// allocations: its making throws bad_alloc, with the threads it had started
// ended (where one were left, the process would end) and this thread's
// signal mask as it was (the cleanup signals are blocked as a thread
// starts), or it is made whole.
TEST(PoolStart, MemoryThatRunsOutAsThePoolStartsLeavesNoThread) {
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
    ASSERT_EQ(sigismember(&before, SIGINT), 0);
    bool made = false;
    for (long failing = 0; !made; ++failing) {
        allocationsBeforeFailure = failing;
        try {
            capture::WorkerPool pool(threads(3));
            allocationsBeforeFailure = -1;
            made = true;
            EXPECT_EQ(pool.size(), 3);
            std::atomic<int> ran{0};
            pool.split(3, [&ran](int) { ++ran; });
            EXPECT_EQ(ran.load(), 3);
        } catch (const std::bad_alloc&) {
        }
        allocationsBeforeFailure = -1;
        sigset_t after;
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
        EXPECT_EQ(sigismember(&after, SIGINT), 0) << "at allocation " << failing;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

// A task that runs out of memory: the pool's future holds the bad_alloc; in a
// lane, no task after it runs and every one's future holds it; in a split,
// it leaves once every part has ended; in jobs taken in order, the take of
// that job rethrows it, after the jobs before it were taken.
TEST_P(Pool, ABadAllocInATaskReachesTheOneWhoWaits) {
    capture::WorkerPool pool(threads(GetParam().threads));
    std::future<void> task = pool.submit([] { throw std::bad_alloc(); });
    EXPECT_THROW(task.get(), std::bad_alloc);

    std::atomic<int> after{0};
    std::vector<std::future<void>> laned;
    {
        capture::Lane lane(pool);
        laned.push_back(lane.submit([] {}));
        laned.push_back(lane.submit([] { throw std::bad_alloc(); }));
        for (int i = 0; i < 3; ++i) {
            laned.push_back(lane.submit([&after] { ++after; }));
        }
        EXPECT_NO_THROW(laned[0].get());
        for (std::size_t i = 1; i < laned.size(); ++i) {
            EXPECT_THROW(laned[i].get(), std::bad_alloc) << i;
        }
    }
    EXPECT_EQ(after.load(), 0);

    std::atomic<int> parts{0};
    EXPECT_THROW(pool.split(5,
                            [&parts](int part) {
                                ++parts;
                                if (part == 2) {
                                    throw std::bad_alloc();
                                }
                            }),
                 std::bad_alloc);
    EXPECT_EQ(parts.load(), 5);

    struct Job {
        int number = 0;
    };
    capture::InOrder<Job> jobs(pool, capture::depthOf(pool));
    std::vector<int> taken;
    const auto take = [&taken](Job& j) {
        taken.push_back(j.number);
        return true;
    };
    const auto work = [](Job& j) {
        if (j.number == 3) {
            throw std::bad_alloc();
        }
    };
    EXPECT_THROW(
        {
            for (int i = 0; i < 6; ++i) {
                auto job = std::make_shared<Job>();
                job->number = i;
                jobs.submit(std::move(job), work, take);
            }
            jobs.drain(take);
        },
        std::bad_alloc);
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
}

// Jobs that end in any order are taken in the order given: here each ends
// only once the one after it has begun, the last at once.
TEST(PoolInOrder, JobsAreTakenInTheOrderGiven) {
    capture::WorkerPool pool(threads(4));
    ASSERT_EQ(pool.size(), 4);
    struct Job {
        int number = 0;
    };
    constexpr int JOBS = 4;
    Gate begun[JOBS];
    capture::InOrder<Job> jobs(pool, capture::depthOf(pool));
    std::vector<int> taken;
    const auto take = [&taken](Job& j) {
        taken.push_back(j.number);
        return true;
    };
    for (int i = 0; i < JOBS; ++i) {
        auto job = std::make_shared<Job>();
        job->number = i;
        ASSERT_TRUE(jobs.submit(
            std::move(job),
            [&begun](Job& j) {
                begun[j.number].open();
                if (j.number + 1 < JOBS) {
                    begun[j.number + 1].pass();
                }
            },
            take));
    }
    ASSERT_TRUE(jobs.drain(take));
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3}));
}

// Memory that runs out in a submit of jobs taken in order, at whichever of
// its allocations: the submit throws, and no job is gone while a worker may
// still run its work. Here every work waits until the submit has thrown, and
// then looks whether its job was destroyed.
TEST(PoolInOrder, ASubmitThatRunsOutOfMemoryLeavesNoJobGoneToAWorker) {
    constexpr int JOBS = 20; // past the first block of the jobs' queue
    struct Job {
        int number = 0;
        std::vector<std::atomic<bool>>* gone = nullptr;
        ~Job() {
            if (gone) {
                (*gone)[std::size_t(number)] = true;
            }
        }
    };
    bool everyAllocationFailed = false;
    for (long failing = 0; !everyAllocationFailed; ++failing) {
        std::vector<std::atomic<bool>> gone(JOBS);
        std::atomic<int> goneEarly{-1};
        Gate gate;
        bool threw = false;
        {
            capture::WorkerPool pool(threads(1));
            ASSERT_EQ(pool.size(), 1);
            capture::InOrder<Job> jobs(pool, JOBS); // none taken before the last
            const Failsafe failsafe(gate, std::chrono::seconds(5));
            allocationsBeforeFailure = failing;
            try {
                for (int i = 0; i < JOBS; ++i) {
                    auto job = std::make_shared<Job>();
                    job->number = i;
                    job->gone = &gone;
                    jobs.submit(
                        std::move(job),
                        [i, &gate, &gone, &goneEarly](Job&) {
                            gate.pass();
                            if (gone[std::size_t(i)]) {
                                goneEarly = i;
                            }
                        },
                        [](Job&) { return true; });
                }
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            allocationsBeforeFailure = -1;
            gate.open();
        }
        everyAllocationFailed = !threw;
        EXPECT_EQ(goneEarly.load(), -1) << "the job of that number, at allocation " << failing;
    }
}

// The pool's waits end, false, once its stop comes, with the task still
// running; and say true for a task done, stop or none.
TEST(PoolStop, TheStopEndsAWait) {
    Gate gate;
    std::atomic<bool> stopping{false};
    capture::WorkerPool pool(threads(1), capture::Stop{[&stopping] { return stopping.load(); }});
    ASSERT_EQ(pool.size(), 1);
    std::future<void> quick = pool.submit([] {});
    EXPECT_TRUE(pool.await(quick));
    const Failsafe failsafe(gate, std::chrono::seconds(5));
    struct Job {};
    capture::InOrder<Job> jobs(pool, 8);
    ASSERT_TRUE(jobs.submit(
        std::make_shared<Job>(), [&gate](Job&) { gate.pass(); }, [](Job&) { return true; }));
    stopping = true;
    EXPECT_FALSE(jobs.drain([](Job&) { return true; }));
    std::future<void> held = pool.submit([&gate] { gate.pass(); });
    EXPECT_FALSE(pool.await(held));
    gate.open();
    held.wait();
    EXPECT_TRUE(pool.await(held)); // done: the stop does not undo it
}

// A lane that goes waits for the task it runs (whose work the writer's
// state holds), and drops the tasks not yet begun, their futures saying so.
TEST(PoolLane, ALaneThatGoesWaitsForTheTaskItRuns) {
    capture::WorkerPool pool(threads(2));
    ASSERT_EQ(pool.size(), 2);
    Gate gate;
    std::atomic<bool> firstEnded{false}, secondRan{false};
    std::future<void> first, second;
    std::thread release;
    Gate begun;
    {
        capture::Lane lane(pool);
        first = lane.submit([&] {
            begun.open();
            gate.pass();
            firstEnded = true;
        });
        second = lane.submit([&] { secondRan = true; });
        begun.pass();
        // Opened a while after the lane begins to go, so that a lane that
        // did not wait would be gone first.
        release = std::thread([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gate.open();
        });
    }
    EXPECT_TRUE(firstEnded.load());
    release.join();
    EXPECT_NO_THROW(first.get());
    if (!secondRan) {
        EXPECT_THROW(second.get(), std::future_error);
    }
}

// The frame buffers hand a buffer kept back only for the size it has: a
// frame's for a frame, a video's planes for its planes.
TEST(FrameBuffers, AKeptBufferGoesOnlyToItsOwnSize) {
    capture::FrameBuffers buffers(12);
    EXPECT_TRUE(buffers.spare().empty());
    buffers.keep(std::vector<std::uint8_t>(7, 1));
    EXPECT_TRUE(buffers.spare().empty());
    buffers.keep(std::vector<std::uint8_t>(12, 2));
    EXPECT_EQ(buffers.spare(), std::vector<std::uint8_t>(12, 2));
    EXPECT_TRUE(buffers.spare().empty());
    EXPECT_EQ(buffers.spare(7), std::vector<std::uint8_t>(7, 1));
    EXPECT_TRUE(buffers.spare(7).empty());
    const std::uint8_t frame[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(buffers.copy(frame), std::vector<std::uint8_t>(frame, frame + 12));
}

} // namespace
