#include "threadcrew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tablebuilder;

namespace {

TEST(ThreadCrewTest, EveryMemberRunsEachTaskOnceOnItsOwnThreadInTurn) {
    for (int size : {1, 2, 3, 7, 15, 40}) {
        SCOPED_TRACE("size " + std::to_string(size));
        ThreadCrew crew(size);
        // Handed out at once, before the members are all up.
        std::mutex mutex;
        std::vector<int> first;
        std::set<std::thread::id> threads;
        crew.Start([&](int member) {
            std::lock_guard<std::mutex> lock(mutex);
            first.push_back(member);
            threads.insert(std::this_thread::get_id());
        });
        crew.Wait();
        ASSERT_EQ(crew.Members(), size);
        std::multiset<int> members(first.begin(), first.end());
        ASSERT_EQ(members.size(), static_cast<std::size_t>(size));
        for (int m = 0; m < size; ++m) {
            EXPECT_EQ(members.count(m), 1u) << "member " << m;
        }
        EXPECT_EQ(threads.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

        // The same threads take the next task, and Wait covers all of it.
        std::atomic<int> done{0};
        std::atomic<int> strangers{0};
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
    for (int size : {0, -3}) {
        ThreadCrew crew(size);
        EXPECT_EQ(crew.Size(), 0);
        EXPECT_EQ(crew.Members(), 0);
        bool ran = false;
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

}  // namespace
