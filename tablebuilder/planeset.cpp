/*
 * Hands out numbered sample files in order while pool threads read and fit the ones that follow.
 * Next is the centre: it tops up a queue of slots through OpenAhead, waits for the front slot,
 * moves its plane out and tops up again. Prepare does the reading and fitting, on a worker or,
 * without workers, inside Next. The queue and the opening counters belong to the caller's thread
 * alone; the mutex guards what both sides touch, namely the done marks, the count of slots in hand
 * and the spare work arrays. ReadPlaneFolder drives a whole set and turns its outcomes into error
 * texts.
 */
#include "planeset.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "lowio.h"
#include "numeric/unitarrays.h"

namespace tablebuilder {

namespace {

using common::File;

// What a file that is not a regular one is, for the refusal.
std::string NotRegular(unsigned mode) {
#if defined(_WIN32)
    const bool folder = (mode & _S_IFMT) == _S_IFDIR;
    return folder ? "not a regular file (a folder)" : "not a regular file";
#else
    if (S_ISDIR(mode)) {
        return "not a regular file (a folder)";
    }
    if (S_ISFIFO(mode)) {
        return "not a regular file (a pipe)";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "not a regular file (a device)";
    }
    if (S_ISSOCK(mode)) {
        return "not a regular file (a socket)";
    }
    return "not a regular file";
#endif
}

// Whether the two open files are one (the same device and file number).
bool SameFile(int fd, int other) {
#if defined(_WIN32)
    (void)fd;
    (void)other;
    return false;  // no file numbers to compare
#else
    struct stat a;
    struct stat b;
    // Both numbers must agree, because a file number is unique only within its device. A failed
    // fstat counts as a different file.
    return fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
#endif
}

// The fits of the plane's surfaces to samples, as Solve makes them on surfaces
// that hold the samples as their points, in file order.
void Solve(const std::vector<planefile::PlaneSample>& samples, int phaseTerms, int heightTerms,
           SurfaceFitForm form, std::vector<double>& widened, PlaneRead* plane) {
    const std::size_t count = samples.size();
    // One block holds three columns one after the other: with 5 samples xs starts at 0, ys at 5
    // and values at 10, 15 numbers in all. A larger array from an earlier plane is used as it is,
    // and its tail is ignored.
    if (widened.size() < 3 * count) {
        widened.clear();  // nothing to keep: grown without copying
        widened.resize(3 * count);
    }
    double* const xs = widened.data();
    double* const ys = xs + count;
    double* const values = ys + count;
    for (std::size_t m = 0; m < count; m++) {
        xs[m] = samples[m].x;
        ys[m] = samples[m].y;
        values[m] = samples[m].phase;
    }
    const int points = static_cast<int>(count);
    // The height fit below reuses xs and ys, so SolveSurface has to leave them as they were; only
    // the values column is refilled in between.
    SurfaceFit phaseFit = SolveSurface(xs, ys, values, points, phaseTerms, form);
    for (std::size_t m = 0; m < count; m++) {
        values[m] = samples[m].height;
    }
    plane->heightFit = SolveSurface(xs, ys, values, points, heightTerms, form);
    // Stored only once the second fit has returned, with fitted set last, so a throw from either
    // fit cannot leave a plane marked as fitted.
    plane->phaseFit = std::move(phaseFit);
    plane->fitted = true;
}

}  // namespace

// Its own open rather than platform/regularinput's: the plug-ins' reader is
// built for Windows too, where that library is not.
File OpenPlaneFile(const std::string& path, bool* missing, std::string* why) {
    *missing = false;
#if defined(_WIN32)
    struct _stat64 info;
    if (_stat64(path.c_str(), &info) != 0) {
        *missing = errno == ENOENT;
        *why = std::strerror(errno);
        return nullptr;
    }
    if ((info.st_mode & _S_IFMT) != _S_IFREG) {
        *why = NotRegular(info.st_mode);
        return nullptr;
    }
    File file(std::fopen(path.c_str(), "r"));
    if (!file) {
        *missing = errno == ENOENT;
        *why = std::strerror(errno);
        return nullptr;
    }
    // Checked again on the opened file, since the path may have come to name something else after
    // the first check.
    if (_fstat64(_fileno(file.get()), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        *why = NotRegular(info.st_mode);
        return nullptr;
    }
    return file;
#else
    // Not blocking: a pipe's open would wait for its other end.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        *why = std::strerror(errno);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = NotRegular(info.st_mode);
        // No File holds the descriptor yet, so it has to be closed by hand on this path.
        close(fd);
        return nullptr;
    }
    // O_NONBLOCK was wanted for the open alone. Clearing just that bit keeps the other status
    // flags, and a failure here does not refuse the file.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    File file(fdopen(fd, "r"));
    if (!file) {
        *why = std::strerror(errno);
        // A failed fdopen does not take the descriptor over. The close comes after errno is read,
        // because it may change errno.
        close(fd);
    }
    return file;
#endif
}

// With 8 workers in the pool and threads at 3, workers is 3 and the window 6. A pool without
// workers is dropped from the set's own copy of the options, so the later tests for null also
// cover that case, and the window stays 1.
PlaneSet::PlaneSet(const PlaneSetOptions& planeOptions) : options(planeOptions) {
    int workers = options.pool != nullptr ? options.pool->Size() : 0;
    if (options.threads > 0) {
        workers = std::min(workers, options.threads);
    }
    if (workers > 0) {
        // Each worker one plane ahead of the others, and as many more being
        // read while the caller takes the planes before them.
        window = 2 * workers;
    } else {
        options.pool = nullptr;
    }
}

PlaneSet::~PlaneSet() {
    std::unique_lock<std::mutex> lock(mutex);
    // The queued tasks hold this and bare pointers to slots, so no member may go before the last
    // of them has counted itself out.
    finished.wait(lock, [this] { return working == 0; });
}

void PlaneSet::OpenAhead(int upTo) {
    // The files are opened, and their work arrays made, before any of them is
    // handed out: a mapping made while the workers touch new memory would
    // hold them all up.
    std::vector<Slot*> handed;
    // With a window of 6 the first call opens planes 1 to 6; after one is taken the limit is 7,
    // and one more is opened. A count of 0 or less leaves only the limit and stopped to end the
    // loop.
    while (!stopped && opened < upTo && (options.count <= 0 || opened < options.count)) {
        auto slot = std::make_unique<Slot>();
        const int k = ++opened;
        const std::string name = "plane" + std::to_string(k) + ".txt";
        slot->plane.number = k;
        slot->plane.path = options.folder.empty() ? name : options.folder + "/" + name;
        slot->file = OpenPlaneFile(slot->plane.path, &slot->missing, &slot->why);
        slot->opened = slot->file != nullptr;
        // The bare pointer stays good while the deque grows or shrinks, since the deque moves only
        // the owning pointers and not the slots.
        Slot* const at = slot.get();
        slots.push_back(std::move(slot));
        // A slot that failed stays queued as the last one, so that Next reports it only after the
        // planes before it.
        if (!at->opened) {
            stopped = true;  // nothing beyond it is opened
        } else if (options.sameFileAs >= 0 && SameFile(fileno(at->file.get()), options.sameFileAs)) {
            // Opened ahead like the others but not read, because the caller may still be writing
            // to it until its turn.
            at->leftToCaller = true;
        } else if (options.pool != nullptr) {
            at->onWorker = true;
            unsigned long long size = 0;
            lowio::RegularFileSize(fileno(at->file.get()), &size);
            at->buffers = BuffersFor(static_cast<std::size_t>(size));
            handed.push_back(at);
        }
    }
    if (handed.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the first task is added; otherwise a quick worker could take working
        // below zero, or to zero while slots are still waiting to be handed over.
        working += static_cast<int>(handed.size());
    }
    for (Slot* at : handed) {
        options.pool->AddTask([this, at] {
            // Has to run before the lock below is taken: Prepare locks the same mutex to give its
            // buffers back, and a std::mutex cannot be locked twice by one thread.
            Prepare(at);
            std::lock_guard<std::mutex> lock(mutex);
            at->done = true;
            --working;
            // Notified with the mutex still held, so the destructor cannot see zero and destroy
            // the condition variable in the middle of this call.
            finished.notify_all();
        });
    }
}

std::unique_ptr<PlaneSet::Buffers> PlaneSet::TakeBuffers() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!spare.empty()) {
            std::unique_ptr<Buffers> buffers = std::move(spare.back());
            spare.pop_back();
            return buffers;
        }
    }
    return std::make_unique<Buffers>();
}

std::unique_ptr<PlaneSet::Buffers> PlaneSet::BuffersFor(std::size_t size) {
    std::unique_ptr<Buffers> buffers = TakeBuffers();
    const bool fit = options.phaseTerms > 0 && options.form != nullptr;
    // A sample takes at least 8 characters ("0 0 0 0\n").
    const std::size_t samples = size / 8 + 1;
    buffers->text.reserve(size + 1);
    // Samples that are kept are read straight into the plane and leave with it, so this array
    // would go unused.
    if (fit && !options.keepSamples) {
        buffers->samples.reserve(samples);
    }
    if (fit) {
        buffers->widened.reserve(3 * samples);
    }
    return buffers;
}

void PlaneSet::Prepare(Slot* slot) {
    PlaneRead& plane = slot->plane;
    const bool fit = options.phaseTerms > 0 && options.form != nullptr;
    try {
        // Out of memory, or a fit that fails, leaves the plane to the caller,
        // whose own attempt ends the run where it would end without workers.
        RecoverableAllocations recoverable;
        std::unique_ptr<Buffers> buffers =
            slot->buffers ? std::move(slot->buffers) : TakeBuffers();
        // Without fits the samples go into the plane even when keepSamples is false, as they are
        // then all the caller gets.
        std::vector<planefile::PlaneSample>& samples =
            options.keepSamples || !fit ? plane.samples : buffers->samples;
        // Arrays from the spare list still hold the samples of an earlier plane.
        samples.clear();
        planefile::ReadSamples(slot->file.get(), &samples, &buffers->text);
        plane.points = static_cast<int>(samples.size());
        if (fit) {
            Solve(samples, options.phaseTerms, options.heightTerms, options.form,
                  buffers->widened, &plane);
        }
        // A throw from the read or the fit skips this, so that Next still has the open file to
        // rewind.
        slot->file.reset();
        std::lock_guard<std::mutex> lock(mutex);
        spare.push_back(std::move(buffers));
    } catch (...) {
        // Assigning a new vector gives the memory back, which clear would not, and memory may be
        // what ran out.
        plane.samples = std::vector<planefile::PlaneSample>();
        plane.points = 0;
        plane.fitted = false;
        plane.phaseFit = SurfaceFit();
        plane.heightFit = SurfaceFit();
        slot->leftToCaller = true;
    }
}

PlaneSet::Status PlaneSet::Next(PlaneRead* plane, std::string* why) {
    // Slots leave the queue only when taken, so the difference is the number of planes handed out:
    // 7 opened with 6 queued means 1 taken.
    const int taken = opened - static_cast<int>(slots.size());
    OpenAhead(taken + window);
    if (slots.empty()) {
        return Status::End;
    }
    Slot& slot = *slots.front();
    // The slot is not removed here, which is why a further call gives the same answer again.
    if (!slot.opened) {
        plane->number = slot.plane.number;
        plane->path = slot.plane.path;
        if (why != nullptr) {
            *why = slot.missing ? std::string() : slot.why;
        }
        // Without a count, a missing plane 3 ends the set, while a missing plane 1, or a plane 3
        // that is a folder, is a failure.
        return options.count <= 0 && slot.missing && slot.plane.number > 1 ? Status::End
                                                                            : Status::CannotOpen;
    }
    if (slot.onWorker) {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting also makes the worker's writes visible, so leftToCaller may be read only after
        // this.
        finished.wait(lock, [&slot] { return slot.done; });
    }
    if (!slot.onWorker && !slot.leftToCaller) {
        Prepare(&slot);  // no workers: read (and fit) here
    }
    // Not an else of the branch above: Prepare may just have failed on this thread and set the
    // mark.
    if (slot.leftToCaller) {
        // Read here, as the plug-in reads; the fits are the caller's.
        std::FILE* file = slot.file.get();
        // A worker may have stopped partway through, so the read starts again from the top.
        std::rewind(file);
        slot.plane.samples.clear();
        planefile::ReadSamples(file, &slot.plane.samples);
        slot.plane.points = static_cast<int>(slot.plane.samples.size());
        slot.plane.fitted = false;
    }
    slot.file.reset();
    *plane = std::move(slot.plane);
    // This destroys the slot, and the reference to it must not be used any more. Topping up next
    // gives the workers a new plane while the caller deals with this one.
    slots.pop_front();
    OpenAhead(taken + 1 + window);
    return Status::Read;
}

void FitPlane(PlaneRead* plane, int phaseTerms, int heightTerms, SurfaceFitForm form,
              bool keepSamples) {
    std::vector<double> widened;
    Solve(plane->samples, phaseTerms, heightTerms, form, widened, plane);
    if (!keepSamples) {
        plane->samples = std::vector<planefile::PlaneSample>();
    }
}

bool ReadPlaneFolder(const PlaneSetOptions& options, std::vector<PlaneRead>* planes,
                     std::string* error, PlaneFolderFailure* failure) {
    planes->clear();
    PlaneFolderFailure ignored;
    PlaneFolderFailure& kind = failure != nullptr ? *failure : ignored;
    kind = PlaneFolderFailure::None;
    // Collected apart from the caller's vector, which therefore stays empty on every failure.
    std::vector<PlaneRead> read;
    PlaneSet set(options);
    for (;;) {
        PlaneRead plane;
        std::string why;
        const PlaneSet::Status status = set.Next(&plane, &why);
        if (status == PlaneSet::Status::End) {
            break;
        }
        if (status == PlaneSet::Status::CannotOpen) {
            *error = "Error opening file: " + plane.path + (why.empty() ? "" : ": " + why);
            // An empty cause is how Next tells a missing file from one that is there but cannot be
            // opened.
            kind = why.empty() ? PlaneFolderFailure::Missing : PlaneFolderFailure::CannotOpen;
            return false;
        }
        // Tested before the fit below, so that a plane without samples is refused and not passed
        // to FitPlane.
        if (plane.points == 0) {
            *error = plane.path + ": no samples (a plane needs four numbers a sample)";
            kind = PlaneFolderFailure::NoSamples;
            return false;
        }
        if (!plane.fitted && options.phaseTerms > 0 && options.form != nullptr) {
            FitPlane(&plane, options.phaseTerms, options.heightTerms, options.form,
                     options.keepSamples);
        }
        read.push_back(std::move(plane));
    }
    *planes = std::move(read);
    return true;
}

}  // namespace tablebuilder
