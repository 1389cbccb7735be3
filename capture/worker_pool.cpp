// worker_pool.cpp - the pool of threads that run the drawing and the encoders' work
#include "capture/worker_pool.h"

#include "capture/threads.h"

#include <sched.h>

#include <memory>

namespace capture {

WorkerPool::WorkerPool(const Workers& workers, const std::function<bool()>& open) {
    threads.reserve(std::size_t(workers.threads));
    std::vector<std::future<bool>> words;
    for (int i = 0; i < workers.threads; ++i) {
        auto word = std::make_shared<std::promise<bool>>();
        std::future<bool> said = word->get_future();
        std::thread t;
        if (!startThread(t, [this, processors = workers.processors, &open, word] {
                keepTo(processors);
                const bool ok = !open || open();
                word->set_value(ok);
                if (ok) {
                    work();
                }
            })) {
            break; // under a limit on processes: the threads there are
        }
        threads.push_back(std::move(t));
        words.push_back(std::move(said));
    }
    for (std::future<bool>& w : words) {
        opened += w.get() ? 1 : 0;
    }
}

WorkerPool::~WorkerPool() {
    tasks.close(); // the threads take what is left, then end
    for (std::thread& t : threads) {
        t.join();
    }
}

std::future<void> WorkerPool::submit(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    if (opened == 0) { // no thread takes tasks
        packaged();
    } else {
        tasks.push(std::move(packaged));
    }
    return done;
}

void WorkerPool::work() {
    for (std::packaged_task<void()> task; tasks.pop(task);) {
        task(); // an exception, such as bad_alloc, goes into its future
    }
}

} // namespace capture
