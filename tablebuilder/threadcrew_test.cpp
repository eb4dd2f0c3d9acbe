/*
 * Hands a crew tasks and chores that record which thread ran them and how often, and compares the
 * records with what was asked for. The records are locals captured by reference, so plain ones are
 * read only after Wait or the destructor has returned, while atomics are also watched in between.
 * Loops that wait for another thread carry a deadline, so a crew that stalls there gives a failed
 * expectation and not a hang. The last two tests ask the system itself about the threads and their
 * stacks, and are built only where it can answer.
 */
#include "threadcrew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <pthread.h>
#endif
#if defined(__linux__)
#include <dirent.h>
#endif

using namespace tablebuilder;

namespace {

TEST(ThreadCrewTest, EveryMemberRunsEachTaskOnceOnItsOwnThreadInTurn) {
    // With the first member starting two and each of those two more, 1, 3, 7 and 15 fill the tree
    // of starts to a whole level. 2 and 40 leave the last level partly filled (40 is 31 and 9
    // more), where a member has one or no thread left to start.
    for (int size : {1, 2, 3, 7, 15, 40}) {
        SCOPED_TRACE("size " + std::to_string(size));
        ThreadCrew crew(size);
        // Handed out at once, before the members are all up.
        std::mutex mutex;
        std::vector<int> first;
        std::set<std::thread::id> threads;
        // The lock is needed because the members run this at the same time on one vector and one
        // set.
        crew.Start([&](int member) {
            std::lock_guard<std::mutex> lock(mutex);
            first.push_back(member);
            threads.insert(std::this_thread::get_id());
        });
        crew.Wait();
        ASSERT_EQ(crew.Members(), size);
        // A multiset keeps repeats, so a member that ran the task twice shows a count of 2. With
        // the total equal to size, a count of 1 for each number leaves no room for a number out of
        // range.
        std::multiset<int> members(first.begin(), first.end());
        ASSERT_EQ(members.size(), static_cast<std::size_t>(size));
        for (int m = 0; m < size; ++m) {
            EXPECT_EQ(members.count(m), 1u) << "member " << m;
        }
        EXPECT_EQ(threads.size(), static_cast<std::size_t>(size));
        // The caller only hands the task out, so its own id must be missing from the set.
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

        // The same threads take the next task, and Wait covers all of it.
        std::atomic<int> done{0};
        std::atomic<int> strangers{0};
        // This task reads the set of ids without the lock, which is sound because its only writer,
        // the first task, was over at the Wait before. The sleep makes a Wait that returns too
        // early show up as a done below size.
        crew.Start([&](int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (threads.count(std::this_thread::get_id()) == 0) {
                ++strangers;
            }
            ++done;
        });
        crew.Wait();
        EXPECT_EQ(done.load(), size);
        EXPECT_EQ(strangers.load(), 0);
    }
}

TEST(ThreadCrewTest, ACrewOfNoneRunsNothingAndEndsAtOnce) {
    // A negative size counts as 0 in Size() too, not only in the number of threads started.
    for (int size : {0, -3}) {
        ThreadCrew crew(size);
        EXPECT_EQ(crew.Size(), 0);
        EXPECT_EQ(crew.Members(), 0);
        bool ran = false;
        // A plain bool will do, since no other thread exists that could run the task.
        crew.Start([&ran](int) { ran = true; });
        crew.Wait();
        EXPECT_FALSE(ran);
    }
}

TEST(ThreadCrewTest, TheTaskInHandIsFinishedWhetherTheCrewIsDismissedOrNot) {
    for (bool dismiss : {false, true}) {
        SCOPED_TRACE(dismiss ? "dismissed" : "not dismissed");
        std::atomic<int> done{0};
        {
            // The counter is declared outside this block because members still add to it while the
            // destructor runs. The 20 ms sleep makes it likely that Dismiss and the destructor are
            // reached with the task in hand, perhaps with members still starting; all 4 must still
            // do it.
            ThreadCrew crew(4);
            crew.Start([&done](int) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++done;
            });
            if (dismiss) {
                crew.Dismiss();
            }
        }
        EXPECT_EQ(done.load(), 4);
    }
}

TEST(ThreadCrewTest, AChoreIsDoneOnceByAMemberWhileTheOthersTakeTheNextTask) {
    ThreadCrew crew(3);
    std::mutex mutex;
    std::set<std::thread::id> members;
    crew.Start([&](int) {
        std::lock_guard<std::mutex> lock(mutex);
        members.insert(std::this_thread::get_id());
    });
    crew.Wait();

    // The chore holds its member until the others are through the next task:
    // Chore and Start return at once, and only Wait waits for the chore.
    std::atomic<bool> release{false};
    std::atomic<int> chores{0};
    std::atomic<int> tasks{0};
    std::thread::id choreThread;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With one of three members held here, the next task can reach a count of 2 and no more until
    // release is set. If Start waited for the chore, the chore would give up at the deadline and
    // chores would be 1 at the check below.
    crew.Chore([&] {
        choreThread = std::this_thread::get_id();
        while (!release.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ++chores;
    });
    crew.Start([&](int) { ++tasks; });
    while (tasks.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(tasks.load(), 2);
    EXPECT_EQ(chores.load(), 0);
    release = true;
    crew.Wait();
    EXPECT_EQ(chores.load(), 1);
    EXPECT_EQ(tasks.load(), 3);  // the chore's member took the task after it
    // The chore writes this id without a lock or an atomic, so it may be read only after the Wait
    // above.
    EXPECT_EQ(members.count(choreThread), 1u);
}

TEST(ThreadCrewTest, AChoreIsDoneByTheTimeOfWaitOrTheEndOrByTheCallerWhenNoMemberRuns) {
    for (int size : {0, 1, 4}) {
        for (const char* end : {"waited for", "dismissed", "destroyed"}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", " + end);
            std::atomic<int> chores{0};
            std::thread::id choreThread;
            {
                ThreadCrew crew(size);
                // The 10 ms sleep keeps the chore unfinished when the chosen end is reached, so
                // that Wait, Dismiss or the destructor has something to wait for.
                crew.Chore([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    choreThread = std::this_thread::get_id();
                    ++chores;
                });
                if (std::string(end) == "waited for") {
                    crew.Wait();
                    EXPECT_EQ(chores.load(), 1);
                } else if (std::string(end) == "dismissed") {
                    crew.Dismiss();
                }
            }
            EXPECT_EQ(chores.load(), 1);
            // For a crew of 0, Chore itself ran the function, so the id is the caller's; for 1 and
            // 4 it must be another thread's.
            EXPECT_EQ(choreThread == std::this_thread::get_id(), size == 0);
        }
    }
}

#if defined(__linux__)
// The threads of this process, as the system lists them.
int ProcessThreads() {
    // The directory has one entry for each thread, named by its number, so skipping names that
    // begin with a dot drops "." and "..". A directory that can't be opened gives 0, which fails
    // the ASSERT_GE of the test below.
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

TEST(ThreadCrewTest, DismissedMembersEndBeforeTheDestructor) {
    const int before = ProcessThreads();
    ThreadCrew crew(6);
    crew.Start([](int) {});
    crew.Wait();
    // A sanitizer may start a thread of its own with the first members.
    const int with = ProcessThreads();
    ASSERT_GE(with, before + 6);
    crew.Dismiss();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Dismiss does not join, so the count is polled until it drops. It is compared with the count
    // taken while the crew was up: with 8 threads then, one of them a sanitizer's, 2 must remain.
    while (ProcessThreads() > with - 6 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ProcessThreads(), with - 6);
}
#endif

#if defined(__GLIBC__)
TEST(ThreadCrewTest, EveryMemberHasAStackOfTheSystemsDefaultSizeOfItsOwn) {
    pthread_attr_t defaults;
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    std::size_t standard = 0;
    ASSERT_EQ(pthread_attr_getstacksize(&defaults, &standard), 0);
    pthread_attr_destroy(&defaults);

    ThreadCrew crew(5);
    std::mutex mutex;
    std::vector<std::pair<char*, std::size_t>> stacks;
    crew.Start([&](int) {
        pthread_attr_t own;
        void* base = nullptr;
        std::size_t size = 0;
        // The call fills an attribute object that must be destroyed again. When it fails, a null
        // base and a size of 0 are recorded, so the entry is still counted and fails the size
        // check.
        if (pthread_getattr_np(pthread_self(), &own) == 0) {
            pthread_attr_getstack(&own, &base, &size);
            pthread_attr_destroy(&own);
        }
        std::lock_guard<std::mutex> lock(mutex);
        stacks.emplace_back(static_cast<char*>(base), size);
    });
    crew.Wait();
    ASSERT_EQ(stacks.size(), 5u);
    // The base is a stack's lowest address. Once sorted by it, the stacks are all apart if each
    // begins at or above the end of its neighbour below, so comparing pairs is enough.
    std::sort(stacks.begin(), stacks.end());
    for (std::size_t i = 0; i < stacks.size(); ++i) {
        EXPECT_GE(stacks[i].second, standard) << "member stack " << i;
        if (i > 0) {
            EXPECT_GE(stacks[i].first, stacks[i - 1].first + stacks[i - 1].second) << "overlap";
        }
    }
}
#endif

}  // namespace
