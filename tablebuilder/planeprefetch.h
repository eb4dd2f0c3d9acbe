// Reads the plane files of a run ahead and fits their surfaces, on worker
// threads, while the entry reports the planes one after the other: by the time
// it asks for plane k, that plane has usually been read and fitted already.
//
// The workers stay out of sight.  They open the files in plane order, each
// only once the plane before it has been opened, so no file beyond a plane
// that cannot be opened is ever touched; they open only regular files, and
// never in a way that can block (anything else, and anything a worker could
// not do, is done by the caller's thread in Take, as if there were no
// workers).  Their fits only compute: the caller's thread makes the surfaces,
// which take the fits and log.
#ifndef CALIB_TABLEBUILDER_PLANEPREFETCH_H
#define CALIB_TABLEBUILDER_PLANEPREFETCH_H

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "planefile.h"
#include "polynomialsurface.h"

namespace tablebuilder {

// One plane as Take hands it over: the samples of the file, in file order, and
// the fits of its phase surface and height surface to them, worked out but not
// yet taken by any surface (Adopt).
struct PreparedPlane {
    std::vector<planefile::PlaneSample> samples;
    SurfaceFit phaseFit;
    SurfaceFit heightFit;
};

class PlanePrefetch {
  public:
    // Prepares plane1.txt ... plane<count>.txt from the current folder, with
    // phaseTerms terms for the phase surfaces and heightTerms for the height
    // surfaces, fitted with form, on up to threads - 1 workers (the caller's
    // thread works too, in Take), at most one for two planes.  With threads of
    // 1 or less, every plane is prepared in Take.
    // The workers keep at most a few planes beyond the one the caller takes
    // next, so a huge count costs nothing until those planes are asked for.
    PlanePrefetch(int count, int threads, int phaseTerms, int heightTerms, SurfaceFitForm form);
    ~PlanePrefetch();
    PlanePrefetch(const PlanePrefetch&) = delete;
    PlanePrefetch& operator=(const PlanePrefetch&) = delete;

    // Plane k (1-based), waiting for its worker if need be.  Planes are taken
    // in order, 1, 2, 3, ...  False when the file cannot be opened.  A failure
    // on the caller's thread (out of memory) leaves Take.
    bool Take(int k, PreparedPlane* plane);

  private:
    // What became of a claimed plane.
    enum class Outcome {
        Busy,      // its worker is at it
        Prepared,  // read and fitted
        Left,      // left to the caller (not a regular file, not opened, failed)
    };
    struct Slot {
        Outcome outcome = Outcome::Busy;
        PreparedPlane plane;
    };

    void Work();
    // Prepares plane index (0-based) on a worker.
    void Prepare(int index);
    // Prepares plane index on the caller's thread, as the entry reads a plane;
    // false when its file cannot be opened.
    bool PrepareHere(int index, PreparedPlane* plane);
    // Plane index is open: the next may be opened.
    void MarkOpened(int index);

    std::mutex mutex;
    std::condition_variable ready;  // a plane was prepared or left, or one opened
    std::condition_variable wake;   // the caller moved on, or the end
    std::map<int, Slot> slots;      // claimed planes not yet taken, by 0-based index
    int count;
    int phaseTerms;
    int heightTerms;
    SurfaceFitForm form;
    int window;      // how far beyond the next plane to take the workers go
    int next = 0;    // the next plane that nobody has claimed
    int taken = 0;   // the plane the caller takes next
    int opened = 0;  // planes 0 .. opened-1 have been opened
    bool stopping = false;
    std::vector<std::thread> workers;
};

}  // namespace tablebuilder

#endif
