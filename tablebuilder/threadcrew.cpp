#include "threadcrew.h"

#include <algorithm>
#include <utility>

namespace tablebuilder {


ThreadCrew::ThreadCrew(int members)
    : size(members > 0 ? members : 0), threads(static_cast<std::size_t>(size)) {
    if (size > 0) {
        Launch(0);
    }
}

ThreadCrew::~ThreadCrew() {
    Wait();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    handed.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

int ThreadCrew::Members() {
    std::unique_lock<std::mutex> lock(mutex);
    settled.wait(lock, [this] { return decided == size; });
    return running;
}

void ThreadCrew::Start(Task newTask) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        task = std::move(newTask);
        ++generation;
        busy += running;
    }
    handed.notify_all();
}

void ThreadCrew::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    settled.wait(lock, [this] { return decided == size && busy == 0; });
}

void ThreadCrew::Dismiss() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    handed.notify_all();
}

void ThreadCrew::Launch(int member) {
    try {
        // Written by this thread only, and read by the destructor once every
        // start is decided (under the mutex, after this).
        threads[static_cast<std::size_t>(member)] = std::thread(&ThreadCrew::Run, this, member);
    } catch (...) {
        // No thread (std::system_error), or no memory for its state.
        Refused(member);
    }
}

void ThreadCrew::Refused(int member) {
    // The members below member in the tree: level by level, first .. last.
    int below = 0;
    long long first = member;
    long long last = member;
    while (first < size) {
        below += static_cast<int>(std::min<long long>(last, size - 1) - first + 1);
        first = 2 * first + 1;
        last = 2 * last + 2;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        decided += below;
    }
    settled.notify_all();
}

void ThreadCrew::Run(int member) {
    for (const long long child : {2LL * member + 1, 2LL * member + 2}) {
        if (child < size) {
            Launch(static_cast<int>(child));
        }
    }
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    ++decided;
    const int number = running++;
    if (generation > seen) {
        ++busy;  // a task handed out before this member was up
    }
    settled.notify_all();
    for (;;) {
        handed.wait(lock, [this, seen] { return ending || generation > seen; });
        if (generation == seen) {
            return;  // ending, with no task left to run
        }
        seen = generation;
        lock.unlock();
        task(number);
        lock.lock();
        --busy;
        if (busy == 0) {
            settled.notify_all();
        }
    }
}

}  // namespace tablebuilder
