/*
 * Runs queued tasks on worker threads, and spreads a range of indices over those workers and the
 * calling thread. AddTask queues a task and wakes one worker, which takes the oldest task in Work
 * and runs it outside the lock. ParallelFor queues helper tasks, takes indices itself and then
 * waits only for calls in progress, so it gets done even when the workers are busy with other
 * tasks. The pool's mutex guards its queue, thread list and stop flag; each ParallelFor has a
 * mutex of its own.
 */
#include "threadpool.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace tablebuilder {

ThreadPool::ThreadPool(int count) {
    Resize(count);
}

ThreadPool::~ThreadPool() {
    {
        // Setting the flag under the mutex keeps a worker from testing it, missing the
        // notification and then sleeping for good. The lock is released before the joins, as the
        // workers need it to empty the queue.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    queued.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void ThreadPool::Resize(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    while (static_cast<int>(threads.size()) < count) {
        try {
            threads.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            return;  // no more threads to be had
        }
    }
}

int ThreadPool::Size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(threads.size());
}

void ThreadPool::AddTask(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!threads.empty()) {
            tasks.push_back(std::move(task));
            // A moved-from std::function may hold anything, so it is cleared for the test below.
            // With no worker it is still set and runs here, outside the lock, so that it may use
            // the pool itself.
            task = nullptr;
        }
    }
    if (task) {
        task();
        return;
    }
    queued.notify_one();
}

void ThreadPool::Work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        queued.wait(lock, [this] { return stopping || !tasks.empty(); });
        if (tasks.empty()) {
            return;  // stopping, and nothing left to run
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        // Destroys what the task captured before the mutex is taken again; otherwise those
        // destructors would run under the pool's lock.
        task = nullptr;
        lock.lock();
    }
}

namespace {

// What the threads of one ParallelFor share.  Tasks that the pool starts only
// after the caller has returned find no index left and touch nothing else.
struct Range {
    std::mutex mutex;
    std::condition_variable idle;
    const std::function<void(int, int)>* function = nullptr;
    int count = 0;
    int next = 0;          // the next index to hand out
    int running = 0;       // calls in progress
    int threads = 1;       // thread numbers handed out (the caller's is 0)
    std::exception_ptr failure;
};

void TakeIndices(const std::shared_ptr<Range>& range, int thread) {
    std::unique_lock<std::mutex> lock(range->mutex);
    while (range->next < range->count && !range->failure) {
        // The index is taken and the call counted under one lock, so running can't be seen as 0
        // while a taken index is still to be run.
        const int index = range->next++;
        ++range->running;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*range->function)(index, thread);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        --range->running;
        if (failure && !range->failure) {
            range->failure = failure;
        }
    }
    if (range->running == 0) {
        range->idle.notify_all();
    }
}

}  // namespace

void ParallelFor(ThreadPool* pool, int count, int threads,
                 const std::function<void(int index, int thread)>& function) {
    if (count <= 0) {
        return;
    }
    // One index and one thread are the caller's, hence the two subtractions: 8 threads, 3 workers
    // and 10 indices give min(7, 3, 9) = 3 helpers.
    const int helpers =
        pool == nullptr ? 0 : std::min({threads - 1, pool->Size(), count - 1});
    if (helpers <= 0) {
        for (int index = 0; index < count; ++index) {
            function(index, 0);
        }
        return;
    }
    auto range = std::make_shared<Range>();
    range->function = &function;
    range->count = count;
    for (int t = 0; t < helpers; ++t) {
        pool->AddTask([range] {
            int thread;
            {
                std::lock_guard<std::mutex> lock(range->mutex);
                if (range->next >= range->count || range->failure) {
                    return;  // nothing left: the caller may be gone
                }
                thread = range->threads++;
            }
            TakeIndices(range, thread);
        });
    }
    TakeIndices(range, 0);
    std::unique_lock<std::mutex> lock(range->mutex);
    // TakeIndices returned because no index is left to hand out, so a running of 0 is final.
    // Helpers still queued are not waited for.
    range->idle.wait(lock, [&] { return range->running == 0; });
    if (range->failure) {
        std::rethrow_exception(range->failure);
    }
}

int EveryCore() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
}

}  // namespace tablebuilder
