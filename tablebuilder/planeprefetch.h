// Reads the plane files of a run ahead, on worker threads, while the entry
// fits the planes one after the other: by the time it asks for plane k, that
// file has usually been read already.  What the entry does with each plane, and
// in which order it reports, stays as it was.
#ifndef CALIB_TABLEBUILDER_PLANEPREFETCH_H
#define CALIB_TABLEBUILDER_PLANEPREFETCH_H

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "planefile.h"

namespace tablebuilder {

class PlanePrefetch {
  public:
    // Starts reading plane1.txt ... plane<count>.txt from the current folder on
    // up to threads - 1 workers (the caller's thread reads too, in Take).  With
    // threads of 1 or less, every plane is read in Take.  The workers read at
    // most a few planes beyond the one the caller takes next, so a huge count
    // costs nothing until those planes are asked for.
    PlanePrefetch(int count, int threads);
    ~PlanePrefetch();
    PlanePrefetch(const PlanePrefetch&) = delete;
    PlanePrefetch& operator=(const PlanePrefetch&) = delete;

    // The samples of plane k (1-based), waiting for its reader if need be.
    // Planes are taken in order, 1, 2, 3, ...  False when the file cannot be
    // opened.  Rethrows a failure of the reader (out of memory) on the caller's
    // thread.
    bool Take(int k, std::vector<planefile::PlaneSample>* samples);

  private:
    struct Slot {
        bool done = false;
        bool opened = false;
        std::exception_ptr failure;
        std::vector<planefile::PlaneSample> samples;
    };

    void Work();
    // Reads slot index (0-based) outside the lock and marks it done.
    void Read(int index);

    std::mutex mutex;
    std::condition_variable ready;  // a plane has been read
    std::condition_variable wake;   // the caller moved on, or the end
    std::map<int, Slot> slots;      // claimed planes not yet taken, by 0-based index
    int count;
    int window;     // how far beyond the next plane to take the workers read
    int next = 0;   // the next plane that no reader has claimed
    int taken = 0;  // the plane the caller takes next
    bool stopping = false;
    std::vector<std::thread> workers;
};

}  // namespace tablebuilder

#endif
