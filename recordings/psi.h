// Recordings from any projector and camera: the projector's phase-shifted
// fringe patterns, and the recording that the camera's images of one fringe
// count make.
//
// Pattern k (k = 0 ... N-1) of count F on a projector W pixels wide shows, at
// projector column u (0 at the left edge),
//
//   127.5 + 127 cos(2 pi F u / W + 2 pi k / N),
//
// rounded to the nearest 8-bit value, the same on every row.  From the N
// camera images I_k of one count the recording's complex pixel is
//
//   z = (2 / N) sum over k of I_k e^(-2 pi i k / N),
//
// which for I_k = B + A cos(phi + 2 pi k / N) is A e^(i phi): the modulation
// times the fringe phase that the pattern has at the point the pixel sees
// (N at least 3).  A pixel's mask byte is 0 where any image is saturated (at
// its format's largest value) or the modulation is under the threshold
// (given, or a quarter of the median modulation as for decoding), else 1.
#ifndef CALIB_RECORDINGS_PSI_H
#define CALIB_RECORDINGS_PSI_H

#include <cstddef>
#include <string>
#include <vector>

#include "recordingfile.h"

namespace recordings {

// Pattern k of count fringes with steps steps, width x height bytes, row-major.
std::vector<unsigned char> FringePattern(int width, int height, int fringes, int steps, int k);

struct PhaseShiftReport {
    std::size_t saturated = 0;  // pixels saturated in any image
    std::size_t weak = 0;       // other pixels under the modulation threshold
    double threshold = 0;
};

// images: steps images of width x height values (row-major); largest: the
// value of a saturated pixel; minModulation 0 for the default threshold.
bool PhaseShift(int width, int height, const std::vector<const float*>& images, double largest,
                double minModulation, Recording* recording, PhaseShiftReport* report, std::string* error);

}  // namespace recordings

#endif
