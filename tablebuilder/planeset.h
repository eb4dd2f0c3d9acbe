// The plane files of a run, read in plane order: plane1.txt, plane2.txt, ...
//
// The caller's thread opens the files one after the other, never beyond one
// that cannot be opened, and only a few ahead of the plane it takes next; the
// pool's threads read them (and, when asked, fit their surfaces) while the
// caller takes the planes before.  Only regular files are opened, without
// waiting: a folder, a pipe or a device is a file that cannot be opened.  A
// plane whose read or fit fails on a worker (out of memory, a fit that does
// not converge), and a plane that is the same file as the caller's own output
// (see PlaneSetOptions::sameFileAs), are left to the caller: Next reads them
// on its thread, and the caller fits them there, in plane order, as it would
// without workers.
#ifndef CALIB_TABLEBUILDER_PLANESET_H
#define CALIB_TABLEBUILDER_PLANESET_H

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "planefile.h"
#include "polynomialsurface.h"
#include "threadpool.h"

namespace tablebuilder {

// One plane as Next hands it over.
struct PlaneRead {
    int number = 0;    // k of plane<k>.txt
    std::string path;  // as opened: the folder and the name
    int points = 0;    // the samples in its file
    // Its samples, in file order: always kept with keepSamples; otherwise only
    // while the fits are left to the caller (fitted false).
    std::vector<planefile::PlaneSample> samples;
    // The fits of its phase surface and its height surface, worked out as
    // PolynomialSurface::Solve does, when fitted.
    bool fitted = false;
    SurfaceFit phaseFit;
    SurfaceFit heightFit;
};

struct PlaneSetOptions {
    std::string folder;  // empty: the current folder, and the paths are the bare names
    // Planes to read; 0 or less: up to the first that does not exist.
    int count = 0;
    // Terms of the phase surfaces, and of the height surfaces, fitted on the
    // workers with form; 0 (or no form): no fits are made.
    int phaseTerms = 0;
    int heightTerms = 0;
    SurfaceFitForm form = nullptr;
    bool keepSamples = true;
    // The threads that read: null (or no worker) reads every plane in Next.
    ThreadPool* pool = nullptr;
    int threads = 0;  // of the pool's workers, at most this many at once
    // An open file (a descriptor) that a plane file may turn out to be (the
    // run log): that plane is read by the caller, at its turn.  -1: none.
    int sameFileAs = -1;
};

// Opens path for reading as a plane file: without blocking, and only when it
// is a regular file.  On failure gives none, with *missing set when there is
// no such file and *why describing the cause ("not a regular file: a folder",
// "Permission denied").
common::File OpenPlaneFile(const std::string& path, bool* missing, std::string* why);

// The work arrays of a plane being read: its file's text, its samples (when
// they are not kept) and their coordinates and values widened for the fits.
struct PlaneBuffers {
    std::string text;
    std::vector<planefile::PlaneSample> samples;
    std::vector<double> widened;
};

class PlaneSet {
  public:
    enum class Status {
        Read,        // the next plane is in *plane
        End,         // no plane left: count reached, or (count 0) the next file does not exist
        CannotOpen,  // the next plane's file cannot be opened: *plane names it, *why says why
    };

    explicit PlaneSet(const PlaneSetOptions& options);
    // Waits for the workers still reading.
    ~PlaneSet();
    PlaneSet(const PlaneSet&) = delete;
    PlaneSet& operator=(const PlaneSet&) = delete;

    // The next plane, in order.  After End or CannotOpen it gives the same
    // again.  A failure of the caller's own read (out of memory) leaves Next.
    Status Next(PlaneRead* plane, std::string* why = nullptr);

  private:
    struct Slot {
        PlaneRead plane;
        common::File file;
        bool opened = false;
        bool missing = false;
        std::string why;
        bool onWorker = false;  // handed to a worker
        bool done = false;      // the worker has finished with it
        bool leftToCaller = false;
        std::unique_ptr<struct PlaneBuffers> buffers;  // made ready by the caller for a worker
    };
    // The work arrays, kept from plane to plane so that their memory is taken
    // once, and taken by the caller's thread before a worker reads: a
    // mapping made while other threads touch new memory holds them all up.
    using Buffers = PlaneBuffers;
    void OpenAhead(int upTo);
    // Reads (and fits) the slot's plane, on a worker or, without workers, on
    // the caller's thread; one that fails is left to the caller.
    void Prepare(Slot* slot);
    std::unique_ptr<Buffers> TakeBuffers();
    // Buffers from the spare ones, with room for a plane file of size bytes.
    std::unique_ptr<Buffers> BuffersFor(std::size_t size);

    PlaneSetOptions options;
    int window = 1;  // planes opened ahead of the one taken next, it included
    int opened = 0;  // planes whose opening was tried
    bool stopped = false;  // a plane could not be opened: none beyond it is
    std::deque<std::unique_ptr<Slot>> slots;  // from the plane taken next on
    std::mutex mutex;
    std::condition_variable finished;
    int working = 0;  // slots a worker has in hand
    std::vector<std::unique_ptr<Buffers>> spare;  // Buffers no thread holds
};

// Fits the plane's two surfaces on this thread, from its samples, as the
// workers do (a fit that fails ends the process, or throws, as numfatal does
// on this thread); the samples are dropped unless keepSamples.
void FitPlane(PlaneRead* plane, int phaseTerms, int heightTerms, SurfaceFitForm form,
              bool keepSamples);

// Every plane of options, for the front ends that refuse what the plug-in
// passes over: a file that cannot be opened (when count is 0, plane 1 missing
// too), and a plane without any sample.  False with error naming the file:
// "Error opening file: PATH", with the cause after a colon when the file is
// there, or "PATH: no samples (a plane needs four numbers a sample)".
// *failure (when not null) tells which.
enum class PlaneFolderFailure { None, Missing, CannotOpen, NoSamples };
bool ReadPlaneFolder(const PlaneSetOptions& options, std::vector<PlaneRead>* planes,
                     std::string* error, PlaneFolderFailure* failure = nullptr);

}  // namespace tablebuilder

#endif
