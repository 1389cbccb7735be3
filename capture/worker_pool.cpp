// worker_pool.cpp - the pool of threads that run the drawing and the encoders'
// work, and its lanes
#include "capture/worker_pool.h"

#include "capture/threads.h"

#include <memory>

namespace capture {

WorkerPool::WorkerPool(const Workers& workers, Stop stop, const std::function<bool()>& open)
    : stopped(std::move(stop)) {
    std::vector<std::future<bool>> words;
    try {
        threads.reserve(std::size_t(workers.threads));
        words.reserve(std::size_t(workers.threads));
        startAll(workers, open, words);
    } catch (...) {
        end(); // memory ran out: the threads started end, as none may be left
        throw;
    }
    for (std::future<bool>& w : words) {
        opened += w.get() ? 1 : 0;
    }
}

void WorkerPool::startAll(const Workers& workers, const std::function<bool()>& open,
                          std::vector<std::future<bool>>& words) {
    for (int i = 0; i < workers.threads; ++i) {
        auto word = std::make_shared<std::promise<bool>>();
        std::future<bool> said = word->get_future();
        std::thread t;
        if (!startThread(t, [this, processors = workers.processors, &open, word] {
                keepTo(processors);
                bool ok = false;
                try {
                    ok = !open || open();
                } catch (...) {
                    // As one that could not open (memory that ran out making
                    // its context): it would end the process on this thread.
                }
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
}

WorkerPool::~WorkerPool() {
    end();
}

void WorkerPool::end() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true; // the threads take what is left, then end
    }
    ready.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
}

std::future<void> WorkerPool::submit(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    if (opened == 0) { // no thread takes tasks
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

void WorkerPool::split(int parts, const std::function<void(int part)>& task) {
    std::vector<std::future<void>> done;
    try {
        done.reserve(std::size_t(std::max(parts, 0)));
        for (int part = 0; part < parts; ++part) {
            done.push_back(submit([&task, part] { task(part); }));
        }
    } catch (...) {
        for (std::future<void>& d : done) {
            d.wait(); // they use `task`
        }
        throw;
    }
    for (std::future<void>& d : done) {
        d.wait(); // every part, before a failed one's exception leaves
    }
    for (std::future<void>& d : done) {
        d.get();
    }
}

void WorkerPool::work() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [this] { return !tasks.empty() || closed; });
            if (tasks.empty()) {
                return;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task(); // an exception, such as bad_alloc, goes into its future
    }
}

Lane::~Lane() {
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->tasks.clear();
    queue->idle.wait(lock, [this] { return !queue->running; });
}

std::future<void> Lane::submit(std::function<void()> task) {
    Task t{std::move(task), {}};
    std::future<void> done = t.done.get_future();
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->tasks.push_back(std::move(t));
        start = !queue->running;
        queue->running = true;
    }
    if (start) {
        try {
            pool.submit([q = queue] { runAll(*q); });
        } catch (...) {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->tasks.clear(); // none runs them
            queue->running = false;
            throw;
        }
    }
    return done;
}

void Lane::runAll(Queue& queue) {
    for (;;) {
        Task task;
        std::exception_ptr ended;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            if (queue.tasks.empty()) {
                queue.running = false;
                queue.idle.notify_all();
                return;
            }
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
            ended = queue.ended;
        }
        if (!ended) {
            try {
                task.run();
            } catch (...) {
                ended = std::current_exception();
                const std::lock_guard<std::mutex> lock(queue.mutex);
                queue.ended = ended;
            }
        }
        if (ended) {
            task.done.set_exception(ended);
        } else {
            task.done.set_value();
        }
    }
}

} // namespace capture
