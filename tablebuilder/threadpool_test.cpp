/*
 * Checks the pool through counters that the tasks raise: how often each index ran, under which
 * thread number and on which thread. ParallelFor returns only when its calls are over, and the
 * pool's destructor only when the queue is empty, so the counters are read after one or the other.
 * Pools are used again after a failure and after growing, to show that they still work.
 */
#include "threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tablebuilder;

namespace {

TEST(ThreadPoolTest, ParallelForRunsEveryIndexOnceWithDistinctThreadNumbers) {
    for (int workers : {0, 1, 3, 16}) {
        ThreadPool pool(workers);
        EXPECT_EQ(pool.Size(), workers);
        // 40 threads are more than any of the pools can supply, so the number of workers sets the
        // limit there; with 16 workers, threads or count does.
        for (int threads : {1, 2, 4, 40}) {
            for (int count : {0, 1, 7, 1000}) {
                SCOPED_TRACE("workers " + std::to_string(workers) + ", threads " +
                             std::to_string(threads) + ", count " + std::to_string(count));
                std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
                std::vector<std::atomic<int>> inside(static_cast<std::size_t>(threads));
                std::atomic<int> clash{0};
                std::atomic<int> outOfRange{0};
                ParallelFor(&pool, count, threads, [&](int index, int thread) {
                    if (thread < 0 || thread >= threads) {
                        ++outOfRange;
                        return;
                    }
                    // The increment returns how many calls with this number were already inside,
                    // so anything but 0 means two ran at once. The number is checked first because
                    // it indexes the vector.
                    if (inside[static_cast<std::size_t>(thread)]++ != 0) {
                        ++clash;
                    }
                    ++seen[static_cast<std::size_t>(index)];
                    --inside[static_cast<std::size_t>(thread)];
                });
                for (int i = 0; i < count; ++i) {
                    EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
                }
                EXPECT_EQ(clash.load(), 0);
                EXPECT_EQ(outOfRange.load(), 0);
            }
        }
    }
}

TEST(ThreadPoolTest, WithoutWorkersTheCallerRunsEveryIndexInOrder) {
    ThreadPool pool(0);
    std::vector<int> order;
    // Having no workers makes helpers 0 although 8 threads are asked for, so the plain loop runs
    // and the vector needs no lock. The 10 added in the second run tells its entries from these.
    ParallelFor(&pool, 5, 8, [&](int index, int thread) {
        EXPECT_EQ(thread, 0);
        order.push_back(index);
    });
    ParallelFor(nullptr, 3, 8, [&](int index, int) { order.push_back(10 + index); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 10, 11, 12}));
    int ran = 0;
    pool.AddTask([&] { ++ran; });  // no worker: run at once
    EXPECT_EQ(ran, 1);
}

TEST(ThreadPoolTest, AnExceptionOnAWorkerReachesTheCallerAndStopsTheRest) {
    ThreadPool pool(4);
    for (int failing : {0, 3, 999}) {
        SCOPED_TRACE("failing index " + std::to_string(failing));
        std::atomic<int> ran{0};
        EXPECT_THROW(ParallelFor(&pool, 1000, 5,
                                 [&](int index, int) {
                                     ++ran;
                                     if (index == failing) {
                                         throw std::bad_alloc();
                                     }
                                     // Slows the other threads, so that they can't run through the
                                     // range before the failure is recorded. For 999, the last
                                     // index, the others have been handed out by then, so the
                                     // count is checked only for 0 and 3.
                                     std::this_thread::sleep_for(std::chrono::microseconds(50));
                                 }),
                     std::bad_alloc);
        if (failing < 10) {
            EXPECT_LT(ran.load(), 1000);
        }
        // The pool is whole afterwards.
        std::atomic<int> after{0};
        // The same workers must still take indices after the exception, which TakeIndices catches
        // before it can end a thread.
        ParallelFor(&pool, 100, 5, [&](int, int) { ++after; });
        EXPECT_EQ(after.load(), 100);
    }
}

TEST(ThreadPoolTest, TasksRunOnTheWorkersAndTheQueueIsDrainedAtTheEnd) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    {
        ThreadPool pool(3);
        pool.Resize(5);
        pool.Resize(2);  // never fewer
        EXPECT_EQ(pool.Size(), 5);
        // Many of the 200 tasks are likely still queued when the block ends, and the destructor
        // must run them. What they capture is declared before the block and so outlives the pool.
        for (int i = 0; i < 200; ++i) {
            pool.AddTask([&] {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 200);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    // Five is only the upper bound, as a quick worker may take the tasks of a slower one.
    EXPECT_LE(threads.size(), 5u);
}

}  // namespace
