// Reads the plane files of a run ahead and fits their surfaces, on the members
// of a thread crew, while the entry reports the planes one after the other: by
// the time it asks for plane k, that plane has usually been read and fitted.
//
// The workers stay out of sight.  They open the files in plane order, each
// only once the plane before it has been opened, so no file beyond a plane
// that cannot be opened is ever touched; they open only regular files, and
// never in a way that can block (anything else, and anything a worker could
// not do, is done by the caller's thread in Take, as if there were no
// workers).  Files are opened as soon as their turn comes, by one worker at a
// time, and read by whichever worker is free; how many are read and fitted at
// once is bounded by a memory budget.  Their fits only compute: the caller's
// thread adopts them into surfaces, which log.
#ifndef CALIB_TABLEBUILDER_PLANEPREFETCH_H
#define CALIB_TABLEBUILDER_PLANEPREFETCH_H

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "planefile.h"
#include "polynomialsurface.h"
#include "threadcrew.h"

namespace tablebuilder {

// One plane as Take hands it over: the number of samples in its file, and the
// fits of its phase surface and height surface to them, worked out as Solve
// does on surfaces that hold the samples as their points, in file order, but
// not yet taken by any surface (Adopt).  The samples themselves are not kept:
// a fitted surface evaluates without its points.
struct PreparedPlane {
    int points = 0;
    SurfaceFit phaseFit;
    SurfaceFit heightFit;
};

class PlanePrefetch {
  public:
    // Prepares plane1.txt ... plane<count>.txt from the current folder, with
    // phaseTerms terms for the phase surfaces and heightTerms for the height
    // surfaces, fitted with form, on the members of crew (the caller's thread
    // works too, in Take); with no crew (null), every plane is prepared in
    // Take.  The planes being read and fitted at once need at most about
    // budget bytes (one at least): a plane is estimated at kBytesPerFileByte
    // times its file's size.  The workers keep at most a few planes beyond the
    // one the caller takes next, so a huge count costs nothing until those
    // planes are asked for.  The crew is given the read-ahead until the
    // destructor, which has a member give the memory its workers freed back to
    // the system (ThreadCrew::Chore).
    PlanePrefetch(int count, ThreadCrew* crew, int phaseTerms, int heightTerms,
                  SurfaceFitForm form, std::size_t budget);
    ~PlanePrefetch();
    PlanePrefetch(const PlanePrefetch&) = delete;
    PlanePrefetch& operator=(const PlanePrefetch&) = delete;

    // Plane k (1-based), waiting for its worker if need be.  Planes are taken
    // in order, 1, 2, 3, ...  False when the file cannot be opened.  A failure
    // on the caller's thread (out of memory) leaves Take.
    bool Take(int k, PreparedPlane* plane);

    // What a plane in preparation holds at most, per byte of its file: the
    // text, the samples and the fits' work arrays.
    static constexpr std::size_t kBytesPerFileByte = 4;

  private:
    // What became of a plane whose turn to be opened has come.
    enum class Outcome {
        Opened,    // its file is open, and nobody prepares it yet
        Busy,      // being opened, or a worker is at it
        Prepared,  // read and fitted
        Left,      // left to the caller (not a regular file, not opened, failed)
    };
    struct Slot {
        Outcome outcome = Outcome::Busy;  // while it is being opened, too
        common::File file;
        std::size_t cost = 0;  // its share of the budget while it is prepared
        PreparedPlane plane;
    };
    // The work arrays of a plane in preparation: its file's text, its samples
    // as read, and their coordinates and values widened for the fits.  A
    // thread keeps its own for each plane it takes, so that their memory is
    // taken once; all are given back when the read-ahead ends, once no worker
    // is at a plane (see ServeFromHeaps in planeprefetch.cpp).
    struct Buffers {
        std::string text;
        std::vector<planefile::PlaneSample> samples;
        std::vector<double> widened;  // x of every sample, then y, then the values
    };

    // Reads the samples of file into buffers and fits the plane's two
    // surfaces to them, as the surfaces' own Solve does for these points.
    void ReadAndSolve(std::FILE* file, Buffers* buffers, PreparedPlane* plane) const;
    void Work(Buffers* buffers);
    // Opens the planes whose turn has come, in order, as long as the window
    // and the files allow; called and left with the lock held, which it
    // releases while it opens.
    void OpenAhead(std::unique_lock<std::mutex>& lock);
    // Prepares the opened plane index, claimed by this thread; called and left
    // with the lock held, released while it reads and fits.
    void Prepare(int index, Buffers* buffers, std::unique_lock<std::mutex>& lock);
    // The lowest opened plane that nobody prepares and that fits the budget,
    // or -1.
    int Claimable() const;
    bool AnyOpened() const;  // an opened plane that nobody prepares
    // Prepares plane index on the caller's thread, as the entry reads a plane;
    // false when its file cannot be opened.  holdsTurn: the caller took the
    // turn to open (opening), which it gives back once the file is open.
    bool PrepareHere(int index, bool holdsTurn, PreparedPlane* plane);

    std::mutex mutex;
    std::condition_variable ready;  // a plane was prepared or left
    std::condition_variable wake;   // a plane was opened, the caller moved on, or the end
    std::map<int, Slot> slots;      // planes opened (or left) and not yet taken, by 0-based index
    int count;
    int phaseTerms;
    int heightTerms;
    SurfaceFitForm form;
    std::size_t budget;
    std::size_t spent = 0;  // the costs of the planes in preparation
    int window = 0;    // how far beyond the plane the caller takes next the workers open
    int next = 0;      // the next plane to open; those before it are open (or left)
    int taken = 0;     // the plane the caller takes next
    bool opening = false;  // a thread is opening planes
    int blockedAt = -1;    // a plane left unopened, which the caller must open first
    bool workerPrepared = false;  // a worker has taken a plane to prepare
    bool servedFromHeaps = false;  // the planes' blocks come from the threads' heaps
    bool stopping = false;
    ThreadCrew* crew;
    std::vector<Buffers> workerBuffers;  // [member]
    Buffers callerBuffers;
};

}  // namespace tablebuilder

#endif
