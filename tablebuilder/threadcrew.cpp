/*
 * Keeps a group of threads that all run each task handed to Start, and lends one of them at a time
 * to a chore. Members start as a binary tree: the constructor launches member 0, and every member
 * launches its two children before it reports for work. One mutex guards the counters and flags;
 * members sleep on handed, while callers sleep on settled until the counts they need are reached.
 * A member that cannot be started is counted as decided together with its whole subtree, so
 * waiting callers still come free.
 */
#include "threadcrew.h"

#include <algorithm>
#include <utility>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tablebuilder {


ThreadCrew::ThreadCrew(int members)
    : size(members > 0 ? members : 0), threads(static_cast<std::size_t>(size)) {
    // Every entry is filled before the first launch, because the new threads read their own entry
    // and launch others from the same array.
    for (int member = 0; member < size; ++member) {
        threads[static_cast<std::size_t>(member)].crew = this;
        threads[static_cast<std::size_t>(member)].member = member;
    }
    if (size > 0) {
#if !defined(_WIN32)
        MapStacks();
#endif
        Launch(0);
    }
}

ThreadCrew::~ThreadCrew() {
    // Once Wait returns, every member is decided and no further launch can occur, so the started
    // flags are final. The stacks may be unmapped only after the joins, as members run on them
    // until they end.
    Wait();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    handed.notify_all();
    for (Thread& thread : threads) {
#if defined(_WIN32)
        if (thread.thread.joinable()) {
            thread.thread.join();
        }
#else
        if (thread.started) {
            pthread_join(thread.thread, nullptr);
        }
#endif
    }
#if !defined(_WIN32)
    if (stacks != nullptr) {
        munmap(stacks, static_cast<std::size_t>(size) * stackSpan);
    }
#endif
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
        // Counts only the members already up; one that comes up later sees the new generation and
        // adds itself in Run. Members call task without the lock, so Wait must come between two
        // Starts.
        busy += running;
    }
    handed.notify_all();
}

void ThreadCrew::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    settled.wait(lock, [this] {
        // The decided count matters too: a member still starting may yet add itself to busy for
        // the current task.
        return decided == size && busy == 0 && !chorePending && !choreRunning;
    });
}

void ThreadCrew::Chore(std::function<void()> newChore) {
    bool handedOver = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // There is room for one chore, so a second call blocks until the first has finished.
        settled.wait(lock, [this] { return decided == size && !chorePending && !choreRunning; });
        if (running > 0 && newChore) {
            chore = std::move(newChore);
            chorePending = true;
            handedOver = true;
        }
    }
    if (!handedOver) {
        if (newChore) {
            newChore();  // no member runs
        }
        return;
    }
    // Any member that waits will do; the others stay asleep.
    handed.notify_one();
}

void ThreadCrew::Dismiss() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    // One member is woken here, and each member that ends wakes the next:
    // waking them all at once would keep the caller for every wake-up.
    handed.notify_one();
}

#if defined(_WIN32)
void ThreadCrew::Launch(int member) {
    Thread& thread = threads[static_cast<std::size_t>(member)];
    try {
        thread.thread = std::thread(&ThreadCrew::Run, this, member);
    } catch (...) {
        // No thread (std::system_error), or no memory for its state.
        Refused(member);
    }
}
#else
void ThreadCrew::MapStacks() {
    // The size that the system gives a thread's stack when it is not told.
    std::size_t stackBytes = 0;
    pthread_attr_t defaults;
    if (pthread_attr_init(&defaults) != 0) {
        return;
    }
#if defined(__GLIBC__)
    // The defaults are filled in afresh by the next call, so the initialized attributes are
    // released first.
    pthread_attr_destroy(&defaults);
    if (pthread_getattr_default_np(&defaults) != 0) {
        return;
    }
#endif
    const bool known = pthread_attr_getstacksize(&defaults, &stackBytes) == 0;
    pthread_attr_destroy(&defaults);
    const long page = sysconf(_SC_PAGESIZE);
    if (!known || stackBytes == 0 || page <= 0) {
        return;
    }
    guardBytes = static_cast<std::size_t>(page);
    // Rounds the stack up to whole pages and adds a guard page: with 4096-byte pages, 10000 bytes
    // become 12288 + 4096 = 16384.
    const std::size_t span = (stackBytes + guardBytes - 1) / guardBytes * guardBytes + guardBytes;
    // Keeps size * span from overflowing in the mapping below.
    if (span > static_cast<std::size_t>(-1) / static_cast<std::size_t>(size)) {
        return;
    }
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_STACK)
    flags |= MAP_STACK;
#endif
    void* mapped = mmap(nullptr, static_cast<std::size_t>(size) * span, PROT_READ | PROT_WRITE,
                        flags, -1, 0);
    if (mapped == MAP_FAILED) {
        return;  // the members get stacks of the system's own
    }
    // The stacks grow down: each guard page is the lowest page of its span.
    for (int member = 0; member < size; ++member) {
        char* guard = static_cast<char*>(mapped) + static_cast<std::size_t>(member) * span;
        if (mprotect(guard, guardBytes, PROT_NONE) != 0) {
            // stacks is still null here, so Launch falls back to default stacks.
            munmap(mapped, static_cast<std::size_t>(size) * span);
            return;
        }
    }
    stacks = mapped;
    stackSpan = span;
}

void* ThreadCrew::Thread::Entry(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    thread->crew->Run(thread->member);
    return nullptr;
}

void ThreadCrew::Launch(int member) {
    Thread& thread = threads[static_cast<std::size_t>(member)];
    pthread_attr_t attributes;
    pthread_attr_t* chosen = nullptr;
    if (stacks != nullptr && pthread_attr_init(&attributes) == 0) {
        char* span = static_cast<char*>(stacks) + static_cast<std::size_t>(member) * stackSpan;
        // The stack handed over starts above the guard page, so an overrun hits the protected page
        // instead of the neighbour's stack.
        if (pthread_attr_setstack(&attributes, span + guardBytes, stackSpan - guardBytes) == 0) {
            chosen = &attributes;
        } else {
            pthread_attr_destroy(&attributes);
        }
    }
    thread.started = pthread_create(&thread.thread, chosen, &Thread::Entry, &thread) == 0;
    if (chosen != nullptr) {
        pthread_attr_destroy(chosen);
    }
    if (!thread.started) {
        Refused(member);
    }
}
#endif

void ThreadCrew::Refused(int member) {
    // The members below member in the tree: level by level, first .. last.
    int below = 0;
    long long first = member;
    long long last = member;
    // With size 10 and member 1 the levels are 1, 3 to 4 and 7 to 10, the last cut at 9: 1 + 2 + 3
    // = 6 members that will never start.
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
    // Children are launched before this member counts itself, so decided reaches size only after
    // all launches are over.
    for (const long long child : {2LL * member + 1, 2LL * member + 2}) {
        if (child < size) {
            Launch(static_cast<int>(child));
        }
    }
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    ++decided;
    // Tasks get a number in order of arrival, not the tree index, so the numbers have no gaps when
    // some members were refused.
    const int number = running++;
    if (generation > seen) {
        ++busy;  // a task handed out before this member was up
    }
    settled.notify_all();
    for (;;) {
        handed.wait(lock, [this, seen] { return chorePending || ending || generation > seen; });
        if (chorePending) {
            chorePending = false;
            choreRunning = true;
            // The chore runs unlocked; choreRunning holds back Wait and the next Chore until the
            // function has been cleared.
            lock.unlock();
            chore();
            lock.lock();
            chore = nullptr;
            choreRunning = false;
            settled.notify_all();
            continue;
        }
        // A task not yet run goes before ending, so Dismiss does not drop work already handed out.
        if (generation == seen) {
            // Ending, with no task left to run: the next member to end is
            // woken by this one (see Dismiss).
            lock.unlock();
            handed.notify_one();
            return;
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
