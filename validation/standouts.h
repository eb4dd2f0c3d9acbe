// The plane that stands out of a validation, and its worst samples: where a
// fault of the fringe analysis (a fringe-order patch, spikes, a shadow) shows
// in the held-out errors, named by file, line and position so that it can be
// traced and screened (coftool screen).
#ifndef CALIB_TOOLS_COFTOOL_STANDOUTS_H
#define CALIB_TOOLS_COFTOOL_STANDOUTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "validation.h"

namespace validation {

struct WorstSample {
    std::size_t line = 0;    // in the plane file, 0 when not told
    std::size_t sample = 0;  // from 1
    double x = 0.0, y = 0.0;
    double error = 0.0;  // held-out, mm
};

struct Standout {
    int plane = 0;
    std::string path;
    double rms = 0.0;
    double ratio = 0.0;  // to the median plane's rms
    std::vector<WorstSample> worst;
};

// The planes whose held-out rms is more than 4 times the median plane's and
// at least half the largest (a plane with faulty samples spoils the held-out
// fits of the others a little as well), each with its 5 worst samples; r must
// hold the errors (Options::keepErrors).  Their lines are read from the plane
// files where the paths name them.
std::vector<Standout> Standouts(const std::vector<Plane>& planes, const Result& r);

}  // namespace validation

#endif
