// Screening of calibration planes: finding the samples that would spoil a
// table before they reach it.
//
// A calibration plane is flat, so its unwrapped phase is a smooth surface over
// the image: the builder fits it with a polynomial of a few terms.  A sample
// that the fringe analysis got wrong stands out from that surface:
//
//   - a fringe-order fault (the unwrapping counted one fringe too many or too
//     few) is off by a whole multiple of 2 pi, and is repaired by taking that
//     multiple off its phase;
//   - a spike, a shadowed pixel (the phase of low-modulation noise) or a
//     specular spot is off by anything else, and is dropped.
//
// The surface is fitted robustly by iterative clipping: the builder's own
// least-squares surface fit on the samples taken so far, then every sample
// classified by its residual in units of a robust scale, the median absolute
// deviation of the residuals reduced modulo 2 pi (times 1.4826, the standard
// deviation for normal noise), and the fit repeated on the samples kept and
// repaired until the classification no longer changes.  A few per cent of
// faults move neither the median nor the scale, and the classification of
// every sample is made again after each fit, so that the samples that a first
// fit spoiled near a fault are taken back once the fault is left out.
#ifndef CALIB_SCREENING_SCREENING_H
#define CALIB_SCREENING_SCREENING_H

#include <cstddef>
#include <string>
#include <vector>

#include "planefile.h"

namespace screening {

using tablebuilder::planefile::PlaneSample;

enum class Kind {
    Kept,         // on the surface
    FringeOrder,  // off by a non-zero multiple of 2 pi: repaired
    Outlier,      // off by anything else: dropped
};
const char* KindName(Kind kind);  // "kept", "fringe-order", "outlier"

struct Options {
    int terms = 21;            // of the phase surface (the builder's intp_order)
    double clip = 5.0;         // a sample is on the surface within clip robust scales
    double leastScale = 1e-3;  // rad: the scale is never taken below this
    int iterations = 50;       // at most this many fits
};

struct PlaneScreen {
    bool fitted = false;
    std::string reason;             // why not, when not fitted
    std::vector<Kind> kinds;        // per sample
    std::vector<double> residuals;  // per sample: phase minus the surface, rad
    std::vector<int> cycles;        // per sample: the multiple of 2 pi repaired (0 unless
                                    // FringeOrder)
    double scale = 0.0;             // the robust scale of the residuals, rad
    double tolerance = 0.0;         // clip * scale
    std::size_t kept = 0, repaired = 0, dropped = 0;
    // The residuals of the samples kept and repaired (after the repair)
    // against the final surface: their sum of squares (what the builder
    // reports for a surface fit) and their rms, the root of their mean.
    double sumsq = 0.0;
    double rms = 0.0;
    int fits = 0;  // fits made
};

// Screens one plane's samples.
PlaneScreen ScreenPlane(const std::vector<PlaneSample>& samples, const Options& options);

// The samples as the screen leaves them: the kept ones as they are, the
// repaired ones with the multiple of 2 pi taken off their phase, the dropped
// ones left out; in their order.
std::vector<PlaneSample> Cleaned(const std::vector<PlaneSample>& samples,
                                 const PlaneScreen& screen);

// The samples of a plane file with the line each begins on, read as the
// table builder reads them (the same samples, the same stop).
struct NumberedPlane {
    std::vector<PlaneSample> samples;
    std::vector<std::size_t> lines;  // line (from 1) of each sample's first number, or 0
                                     // for all when the lines could not be told
    // Where reading stopped before the end of the text: the line and the
    // token that is not a number (stopLine 0: read to the end).
    std::size_t stopLine = 0;
    std::string stopToken;
};

// Reads a plane file (a regular file, opened without blocking).  False with
// error set when it cannot be read.
bool ReadNumberedPlane(const std::string& path, NumberedPlane* plane, std::string* error);

// Whether samples fit a table of width x height pixels, as the usual mistakes
// show: many samples whose nearest pixel lies outside the table (a table too
// small, or its sides swapped), or samples whose bounding box covers less than
// half of it (a table too large).  Empty when they fit; otherwise one line
// saying why.  A few samples outside (below 1 %) are let through.
std::string TableMismatch(const std::vector<const std::vector<PlaneSample>*>& planes, int width,
                          int height);

}  // namespace screening

#endif
