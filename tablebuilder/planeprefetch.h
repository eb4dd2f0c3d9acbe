// Reads the plane files of a run ahead, on worker threads, while the entry
// fits the planes one after the other: by the time it asks for plane k, that
// file has usually been read already.  What the entry does with each plane, and
// in which order it reports, stays as it was.
#ifndef CALIB_TABLEBUILDER_PLANEPREFETCH_H
#define CALIB_TABLEBUILDER_PLANEPREFETCH_H

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "planefile.h"

class PlanePrefetch {
public:
    // Starts reading plane1.txt ... plane<count>.txt from the current folder on
    // up to threads - 1 workers (the caller's thread reads too, in Take).  With
    // threads of 1 or less, every plane is read in Take.
    PlanePrefetch(int count, int threads);
    ~PlanePrefetch();
    PlanePrefetch(const PlanePrefetch&) = delete;
    PlanePrefetch& operator=(const PlanePrefetch&) = delete;

    // The samples of plane k (1-based), waiting for its reader if need be.
    // False when the file cannot be opened.  Rethrows a failure of the reader
    // (out of memory) on the caller's thread.
    bool Take(int k, std::vector<planefile::PlaneSample>* samples);

private:
    struct Slot {
        bool claimed = false;
        bool done = false;
        bool opened = false;
        std::exception_ptr failure;
        std::vector<planefile::PlaneSample> samples;
    };

    void Work();
    // Reads slot index (0-based) outside the lock and marks it done.
    void Read(int index);

    std::mutex mutex;
    std::condition_variable ready;
    std::vector<Slot> slots;
    int next = 0;  // the next slot that no reader has claimed
    bool stopping = false;
    std::vector<std::thread> workers;
};

#endif
