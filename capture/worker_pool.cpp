// worker_pool.cpp - a few threads that run the encoders' independent work
#include "capture/worker_pool.h"

#include "capture/process.h"

#include <sched.h>

#include <algorithm>
#include <cmath>

namespace capture {

WorkerPool::WorkerPool(int count) {
    threads.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        std::thread t;
        if (!startThread(t, [this] { work(); })) {
            break; // under a limit on processes: the threads there are
        }
        threads.push_back(std::move(t));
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
    if (threads.empty()) {
        packaged();
        return done;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(packaged));
    }
    ready.notify_one();
    return done;
}

void WorkerPool::work() {
    keepToEncoding();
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

namespace {

// At and above this many processors the drawing and the encoding get their
// own (measured: below it, every processor is needed by both).
constexpr int SPLIT_FROM = 4;

void keepTo(const cpu_set_t& set) {
    if (CPU_COUNT(&set) > 0) {
        sched_setaffinity(0, sizeof set, &set); // a refusal leaves the thread where it was
    }
}

ProcessorSplit& theSplit() {
    static ProcessorSplit split = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        // Unknown: an empty set, which pins nothing, and one encoder.
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
            CPU_ZERO(&allowed);
        }
        return splitProcessors(allowed, 1);
    }();
    return split;
}

} // namespace

ProcessorSplit splitProcessors(const cpu_set_t& allowed, double drawingShare) {
    ProcessorSplit split;
    split.drawing = allowed;
    split.encoding = allowed;
    const int count = CPU_COUNT(&allowed);
    split.encoders = std::max(count, 1);
    if (count < SPLIT_FROM || !(drawingShare < 1)) {
        return split;
    }
    CPU_ZERO(&split.drawing);
    CPU_ZERO(&split.encoding);
    const int drawing = std::clamp(int(std::lround(count * drawingShare)), 1, count - 1);
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, seen++ < drawing ? &split.drawing : &split.encoding);
        }
    }
    split.encoders = count - drawing;
    return split;
}

void shareProcessors(double drawingShare) {
    ProcessorSplit& split = theSplit();
    cpu_set_t allowed;
    CPU_OR(&allowed, &split.drawing, &split.encoding);
    split = splitProcessors(allowed, drawingShare);
}

const ProcessorSplit& processorSplit() {
    return theSplit();
}

void keepToDrawing() {
    keepTo(processorSplit().drawing);
}

void keepToEncoding() {
    keepTo(processorSplit().encoding);
}

int encoderThreads() {
    return std::clamp(processorSplit().encoders, 1, 16);
}

} // namespace capture
