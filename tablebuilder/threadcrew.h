// A set of worker threads started once and given one task after another: the
// plane read-ahead and the pixel loop of a run share the same threads, so that
// no stage waits for threads to be started, and each thread's later work reuses
// the memory its earlier work left with the C library.
//
// The threads are started as a tree (the caller starts the first, each member
// the next two), so the caller's thread spends on them only the cost of one.
// A thread that the system refuses to start is left out, with the members it
// would have started; the crew works with those that run.
//
// On POSIX systems the members' stacks (of the system's default size, each
// with a guard page below it) are one mapping that the crew makes before the
// first start and removes after the last join: starting and ending a member
// then changes no mapping of the process, which would hold up every thread of
// it that touches new memory meanwhile (the plane reading that goes on while
// the members start, the saving while they end).
#ifndef CALIB_TABLEBUILDER_THREADCREW_H
#define CALIB_TABLEBUILDER_THREADCREW_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#include <thread>
#else
#include <pthread.h>
#endif

namespace tablebuilder {

class ThreadCrew {
  public:
    // A task: called once on each running member, with the member's number
    // (0 .. Members() - 1, in the order they came up).  It must not throw.
    using Task = std::function<void(int member)>;

    // Starts up to size members (none for size of 0 or less).
    explicit ThreadCrew(int size);
    // Waits for the task in hand, then ends and joins every member.
    ~ThreadCrew();
    ThreadCrew(const ThreadCrew&) = delete;
    ThreadCrew& operator=(const ThreadCrew&) = delete;

    // The members asked for.
    int Size() const { return size; }
    // The members that run, once every start has been tried (waits for that).
    int Members();

    // Hands task to every member and returns at once; members still being
    // started take it when they are up.  The task before must be finished
    // (Wait).
    void Start(Task task);
    // Waits until every member has returned from the task of the last Start,
    // and the chore (if any) is done.
    void Wait();

    // Hands chore to one member, which does it as soon as it is free (before
    // the task of a later Start, when it is free by then), and returns at
    // once: the caller and the other members go on meanwhile.  A chore handed
    // before waits to be done first.  With no member running, the caller does
    // it.  It must not throw.
    void Chore(std::function<void()> chore);

    // Lets the members end as soon as they are through the task in hand, so
    // that their threads are gone by the time the destructor joins them.  No
    // task may be started after.
    void Dismiss();

  private:
    // A member's thread.  Written by the thread that starts it, before that
    // thread's own start is counted as decided; read by the destructor.
    struct Thread {
        ThreadCrew* crew = nullptr;
        int member = 0;
#if defined(_WIN32)
        std::thread thread;
#else
        pthread_t thread{};
        bool started = false;
        static void* Entry(void* self);
#endif
    };

    void Launch(int member);  // starts member, or gives up its part of the tree
    void Run(int member);     // a member's life: start its two, then take tasks
                              // (member: its place in the tree of starts)
    void Refused(int member); // member and the members below it will never run

    std::mutex mutex;
    std::condition_variable handed;   // a task was handed out, or the end
    std::condition_variable settled;  // a start was decided, or the task finished
    const int size;
    std::vector<Thread> threads;  // [member]; not started when refused
#if !defined(_WIN32)
    void* stacks = nullptr;      // size stacks of stackSpan bytes each, or none
    std::size_t stackSpan = 0;   // a guard page and the stack above it
    std::size_t guardBytes = 0;
    void MapStacks();
#endif
    int decided = 0;        // members whose start was tried (or given up with their tree)
    int running = 0;        // members that run
    int busy = 0;           // running members not yet through the current task
    unsigned long long generation = 0;  // number of Start calls
    Task task;
    std::function<void()> chore;  // the chore handed and not yet done
    bool chorePending = false;    // handed, and no member has taken it
    bool choreRunning = false;    // a member is at it
    bool ending = false;
};

}  // namespace tablebuilder

#endif
