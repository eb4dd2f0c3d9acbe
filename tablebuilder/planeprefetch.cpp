#include "planeprefetch.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "numeric/unitarrays.h"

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
// cannot be opened, gives none.
File OpenRegularFile(const char* name) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_stat64(name, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return nullptr;
    }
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

// The samples of the open file and the fits of the plane's two surfaces to
// them, as the surfaces' own Solve gives them.
void ReadAndSolve(std::FILE* file, int phaseTerms, int heightTerms, SurfaceFitForm form,
                  PreparedPlane* plane) {
    planefile::ReadSamples(file, &plane->samples);
    const std::vector<planefile::PlaneSample>& samples = plane->samples;
    const int count = static_cast<int>(samples.size());
    std::vector<double> xs(samples.size());
    std::vector<double> ys(samples.size());
    std::vector<double> values(samples.size());
    for (int m = 0; m < count; m++) {
        xs[m] = samples[m].x;
        ys[m] = samples[m].y;
        values[m] = samples[m].phase;
    }
    plane->phaseFit = SolveSurface(xs.data(), ys.data(), values.data(), count, phaseTerms, form);
    for (int m = 0; m < count; m++) {
        values[m] = samples[m].height;
    }
    plane->heightFit = SolveSurface(xs.data(), ys.data(), values.data(), count, heightTerms, form);
}

}  // namespace

PlanePrefetch::PlanePrefetch(int planes, int threads, int phaseFitTerms, int heightFitTerms,
                             SurfaceFitForm fitForm)
    : count(planes > 0 ? planes : 0),
      phaseTerms(phaseFitTerms),
      heightTerms(heightFitTerms),
      form(fitForm),
      window(0) {
    // At most one worker for two planes: every worker's thread keeps some of
    // what it freed for itself, so workers that each prepare several planes
    // leave the process smaller, for the cost of one plane's time at most.
    int wanted = threads - 1;
    if (wanted > count / 2 + count % 2) {
        wanted = count / 2 + count % 2;
    }
    // Each worker may be one plane ahead of the others, and one more is
    // prepared while the caller reports the plane it took.
    window = wanted > 0 ? 2 * wanted : 0;
    for (int i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back(&PlanePrefetch::Work, this);
        } catch (const std::system_error&) {
            break;  // fewer workers: Take prepares what none has claimed
        }
    }
}

PlanePrefetch::~PlanePrefetch() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
#if defined(__GLIBC__)
    // What the workers freed (their reading and fitting buffers) stays with
    // the heaps of their threads, which nobody else allocates from: give it
    // back before the calculation allocates its tables.
    if (!workers.empty()) {
        malloc_trim(0);
    }
#endif
}

void PlanePrefetch::Work() {
    for (;;) {
        int index;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] {
                return stopping || next >= count ||
                       static_cast<long long>(next) < static_cast<long long>(taken) + window;
            });
            if (stopping || next >= count) {
                return;
            }
            try {
                slots.emplace(next, Slot());
            } catch (...) {
                return;  // no room to note a claim: the caller prepares the rest
            }
            index = next++;
        }
        Prepare(index);
    }
}

void PlanePrefetch::Prepare(int index) {
    Outcome outcome = Outcome::Left;
    PreparedPlane plane;
    bool mayOpen;
    {
        // Files are opened in plane order: this one only once the one before
        // it is open (by a worker or by the caller).
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this, index] { return stopping || opened >= index; });
        mayOpen = !stopping;
    }
    if (mayOpen) {
        char name[32];
        PlaneName(index, name);
        File file = OpenRegularFile(name);
        if (file) {
            MarkOpened(index);
            try {
                // Out of memory, or a fit that fails, only leaves the plane to
                // the caller, whose own attempt ends the run where it would
                // have ended without workers.
                RecoverableAllocations recoverable;
                ReadAndSolve(file.get(), phaseTerms, heightTerms, form, &plane);
                outcome = Outcome::Prepared;
            } catch (...) {
                plane = PreparedPlane();
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots.find(index)->second;
        slot.plane = std::move(plane);
        slot.outcome = outcome;
    }
    ready.notify_all();
}

bool PlanePrefetch::PrepareHere(int index, PreparedPlane* plane) {
    char name[32];
    PlaneName(index, name);
    File file(std::fopen(name, "r"));
    if (!file) {
        return false;
    }
    MarkOpened(index);
    ReadAndSolve(file.get(), phaseTerms, heightTerms, form, plane);
    return true;
}

void PlanePrefetch::MarkOpened(int index) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (opened < index + 1) {
            opened = index + 1;
        }
    }
    wake.notify_all();
}

bool PlanePrefetch::Take(int k, PreparedPlane* plane) {
    const int index = k - 1;
    *plane = PreparedPlane();
    bool claimed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        taken = index;
        claimed = index < next;
        if (!claimed) {
            // No worker has got to it (or there are none).
            next = index + 1;
        }
    }
    wake.notify_all();
    if (!claimed) {
        return PrepareHere(index, plane);
    }
    std::unique_lock<std::mutex> lock(mutex);
    const auto at = slots.find(index);
    ready.wait(lock, [&at] { return at->second.outcome != Outcome::Busy; });
    Slot slot = std::move(at->second);
    slots.erase(at);
    lock.unlock();
    if (slot.outcome == Outcome::Left) {
        return PrepareHere(index, plane);
    }
    *plane = std::move(slot.plane);
    return true;
}

}  // namespace tablebuilder
