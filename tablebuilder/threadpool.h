// Worker threads started once and given tasks from one queue, and ParallelFor,
// which shares a range of indices between the caller's thread and the pool's.
// The plane reader, the pixel loop, coftool's validation and sweep and the
// Python module's apply all run on it.
#ifndef CALIB_TABLEBUILDER_THREADPOOL_H
#define CALIB_TABLEBUILDER_THREADPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tablebuilder {

class ThreadPool {
  public:
    // Starts up to threads workers (none for 0 or less).  A thread that the
    // system refuses is left out: the pool works with those that run.
    explicit ThreadPool(int threads = 0);
    // Runs the tasks still queued, then ends and joins every worker.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts workers until there are threads of them (never fewer than now).
    void Resize(int threads);
    // The workers that run.
    int Size() const;

    // Queues task for the next free worker; with no worker, the caller runs
    // it at once.  A task must not throw.
    void AddTask(std::function<void()> task);

  private:
    void Work();

    mutable std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    bool stopping = false;
};

// Runs function(index, thread) for every index from 0 to count - 1, on at most
// threads threads: the caller's (thread 0) and tasks of pool (1 .. threads-1),
// which take the next index as they become free.  No two calls run at once
// with the same thread number, so it may name work arrays.  Returns when every
// index is done.  An exception from function (std::bad_alloc on a worker, say)
// stops the handing out of indices and is thrown on the caller once the calls
// in progress are over.  With no pool, or threads of 1 or less, the caller
// runs every index in order.
void ParallelFor(ThreadPool* pool, int count, int threads,
                 const std::function<void(int index, int thread)>& function);

// The threads a count of 0 or less stands for: one for every core.
int EveryCore();

}  // namespace tablebuilder

#endif
