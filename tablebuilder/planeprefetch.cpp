#include "planeprefetch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "numeric/unitarrays.h"
#include "planefile.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common.h"

namespace tablebuilder {

namespace {

using common::File;

void PlaneName(int index, char (&name)[32]) {
    std::snprintf(name, sizeof name, "plane%d.txt", index + 1);
}

// Opens name for reading as the entry does, but only when it is a regular file,
// and without waiting: a file that is anything else (a pipe, a device), or that
// cannot be opened, gives none.  *size receives the file's size.
File OpenRegularFile(const char* name, std::size_t* size) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_stat64(name, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return nullptr;
    }
    *size = static_cast<std::size_t>(info.st_size);
    return File(std::fopen(name, "r"));
#else
    struct stat info;
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    // Should the name have become something else since, the open must still not
    // wait (for a pipe's other end, say).
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    *size = static_cast<std::size_t>(info.st_size);
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    File file(fdopen(fd, "r"));
    if (!file) {
        close(fd);
    }
    return file;
#endif
}

// Has the C library serve blocks of up to size bytes from the threads' heaps
// rather than from a mapping of their own each.  Making a mapping, and giving
// one back, takes the lock of the process's memory map, which every thread
// whose heap grows needs too; giving memory back also makes the system
// interrupt every processor that runs one of the threads, under that lock.
// While the workers read and fit, those waits cost each of them several
// milliseconds a plane here (11 workers).  The library raises its mapping
// threshold to the size of a mapped block that is freed (unless the program
// has fixed the threshold), so one block of that size, never touched, is taken
// and freed.  The heaps give the planes' buffers back when they are freed at
// the end of the read-ahead (the destructor).
void ServeFromHeaps(std::size_t size) {
#if defined(__GLIBC__)
    void* volatile block = std::malloc(size);
    std::free(block);
#else
    (void)size;
#endif
}

}  // namespace

void PlanePrefetch::ReadAndSolve(std::FILE* file, Buffers* buffers, PreparedPlane* plane) const {
    std::vector<planefile::PlaneSample>& samples = buffers->samples;
    samples.clear();
    planefile::ReadSamples(file, &samples, &buffers->text);
    const std::size_t read = samples.size();
    if (buffers->widened.size() < 3 * read) {
        buffers->widened.clear();  // nothing to keep: grown without copying
        buffers->widened.resize(3 * read);
    }
    double* const xs = buffers->widened.data();
    double* const ys = xs + read;
    double* const values = ys + read;
    for (std::size_t m = 0; m < read; m++) {
        xs[m] = samples[m].x;
        ys[m] = samples[m].y;
        values[m] = samples[m].phase;
    }
    const int points = static_cast<int>(read);
    plane->points = points;
    plane->phaseFit = SolveSurface(xs, ys, values, points, phaseTerms, form);
    for (std::size_t m = 0; m < read; m++) {
        values[m] = samples[m].height;
    }
    plane->heightFit = SolveSurface(xs, ys, values, points, heightTerms, form);
}

PlanePrefetch::PlanePrefetch(int planes, ThreadCrew* threadCrew, int phaseFitTerms,
                             int heightFitTerms, SurfaceFitForm fitForm, std::size_t memoryBudget)
    : count(planes > 0 ? planes : 0),
      phaseTerms(phaseFitTerms),
      heightTerms(heightFitTerms),
      form(fitForm),
      budget(memoryBudget),
      crew(threadCrew != nullptr && threadCrew->Size() > 0 && count > 0 ? threadCrew : nullptr) {
    if (crew != nullptr) {
        // Each worker may be one plane ahead of the others, and one more is
        // prepared while the caller reports the plane it took.
        window = 2 * crew->Size();
        workerBuffers.resize(static_cast<std::size_t>(crew->Size()));
        crew->Start([this](int member) { Work(&workerBuffers[static_cast<std::size_t>(member)]); });
    }
}

PlanePrefetch::~PlanePrefetch() {
    if (crew == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    crew->Wait();
    // The buffers go back only now, with every worker idle (see
    // ServeFromHeaps); freeing a thread's last large block also lets its heap
    // give its free top back to the system.
    workerBuffers.clear();
    callerBuffers = Buffers();
#if defined(__GLIBC__)
    // What the workers freed stays with the heaps of their threads: a member
    // gives it back to the system while the calculation starts (the pages go
    // back one by one, which takes long enough to matter; the tables are
    // touched row by row, so the run's peak stays where the planes left it).
    if (workerPrepared) {
        crew->Chore([] { malloc_trim(0); });
    }
#endif
}

void PlanePrefetch::Work(Buffers* buffers) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        const int index = Claimable();
        if (index >= 0) {
            Prepare(index, buffers, lock);
        } else if (!opening && blockedAt < 0 && next < count &&
                   static_cast<long long>(next) < static_cast<long long>(taken) + window) {
            OpenAhead(lock);
        } else if (next >= count && !opening && !AnyOpened()) {
            break;  // every plane is open and claimed
        } else {
            wake.wait(lock);
        }
    }
}

void PlanePrefetch::OpenAhead(std::unique_lock<std::mutex>& lock) {
    opening = true;
    while (!stopping && blockedAt < 0 && next < count &&
           static_cast<long long>(next) < static_cast<long long>(taken) + window) {
        const int index = next;
        Slot* slot;
        try {
            slot = &slots[index];
        } catch (...) {
            // No room to note the plane: the caller opens it in turn, and
            // nobody opens another before.
            blockedAt = index;
            break;
        }
        lock.unlock();
        char name[32];
        PlaneName(index, name);
        std::size_t size = 0;
        File file = OpenRegularFile(name, &size);
        if (file && !servedFromHeaps) {
            // Before any worker reads: a plane's largest blocks are its text
            // and its widened samples, about 1.1 times its file's size at
            // the usual 20-odd characters a sample.
            servedFromHeaps = true;
            ServeFromHeaps(size + size / 4);
        }
        lock.lock();
        if (file) {
            slot->file = std::move(file);
            slot->cost = size > static_cast<std::size_t>(-1) / kBytesPerFileByte
                             ? static_cast<std::size_t>(-1)
                             : size * kBytesPerFileByte;
            slot->outcome = Outcome::Opened;
        } else {
            // Nothing beyond it is opened until the caller has opened it.
            slot->outcome = Outcome::Left;
            blockedAt = index;
        }
        next = index + 1;
        wake.notify_one();
        ready.notify_all();
    }
    opening = false;
    wake.notify_all();
    ready.notify_all();
}

void PlanePrefetch::Prepare(int index, Buffers* buffers, std::unique_lock<std::mutex>& lock) {
    Slot& slot = slots.find(index)->second;
    slot.outcome = Outcome::Busy;
    spent += slot.cost;
    workerPrepared = true;
    File file = std::move(slot.file);
    lock.unlock();
    PreparedPlane plane;
    Outcome outcome = Outcome::Left;
    try {
        // Out of memory, or a fit that fails, only leaves the plane to the
        // caller, whose own attempt ends the run where it would have ended
        // without workers.
        RecoverableAllocations recoverable;
        ReadAndSolve(file.get(), buffers, &plane);
        outcome = Outcome::Prepared;
    } catch (...) {
        plane = PreparedPlane();
    }
    file.reset();
    lock.lock();
    slot.plane = std::move(plane);
    slot.outcome = outcome;
    spent -= slot.cost;
    ready.notify_all();
    wake.notify_all();  // its share of the budget is free
}

int PlanePrefetch::Claimable() const {
    for (const auto& entry : slots) {
        const Slot& slot = entry.second;
        if (slot.outcome == Outcome::Opened) {
            return spent == 0 || slot.cost <= budget - std::min(spent, budget) ? entry.first : -1;
        }
    }
    return -1;
}

bool PlanePrefetch::AnyOpened() const {
    for (const auto& entry : slots) {
        if (entry.second.outcome == Outcome::Opened) {
            return true;
        }
    }
    return false;
}

bool PlanePrefetch::PrepareHere(int index, bool holdsTurn, PreparedPlane* plane) {
    char name[32];
    PlaneName(index, name);
    File file(std::fopen(name, "r"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (holdsTurn) {
            opening = false;
        }
        if (file) {
            // Its turn has passed: the workers may open the planes after it.
            if (blockedAt == index) {
                blockedAt = -1;
            }
            if (next < index + 1) {
                next = index + 1;
            }
        }
    }
    wake.notify_all();
    if (!file) {
        return false;
    }
    ReadAndSolve(file.get(), &callerBuffers, plane);
    return true;
}

bool PlanePrefetch::Take(int k, PreparedPlane* plane) {
    const int index = k - 1;
    *plane = PreparedPlane();
    std::unique_lock<std::mutex> lock(mutex);
    taken = index;
    wake.notify_all();  // the window moved
    for (;;) {
        if (index >= next) {
            if (opening) {
                ready.wait(lock);  // a worker opens planes: this may be one
                continue;
            }
            // Nobody has got to it (or there are no workers): the caller
            // opens it, and nobody opens another meanwhile.
            opening = true;
            lock.unlock();
            return PrepareHere(index, true, plane);
        }
        const auto at = slots.find(index);
        Slot& slot = at->second;
        if (slot.outcome == Outcome::Busy) {
            ready.wait(lock);
            continue;
        }
        const Outcome outcome = slot.outcome;
        File file = std::move(slot.file);
        PreparedPlane prepared = std::move(slot.plane);
        slots.erase(at);
        lock.unlock();
        wake.notify_all();  // a worker may wait for a plane to claim in this one's place
        if (outcome == Outcome::Left) {
            // The caller opens it as the entry would (and nobody opens another
            // meanwhile when it was left unopened).
            file.reset();
            return PrepareHere(index, false, plane);
        }
        if (outcome == Outcome::Opened) {
            // Open, and no worker free for it: the caller reads it itself.
            ReadAndSolve(file.get(), &callerBuffers, plane);
            return true;
        }
        *plane = std::move(prepared);
        return true;
    }
}

}  // namespace tablebuilder
