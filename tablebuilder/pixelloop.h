// The fast pixel loop of the height calibration (the fast path, with dsurffit:
// the calibration core's PixelLoopForm that the plug-in uses): every pixel's
// polynomial in the phase, fitted through the values of all planes' surfaces at
// that pixel.  Its straightforward form is in reference/.
//
// The loop gives the same bits as evaluating every surface at every pixel with
// PolynomialSurface::Evaluate and fitting with dpolyfit, row after row, for any
// number of threads: the powers of the column and the row are the same
// single-precision values that Evaluate forms, each fit runs the same
// arithmetic in reused work arrays, and the statistics are summed in row-major
// order.
#ifndef CALIB_TABLEBUILDER_PIXELLOOP_H
#define CALIB_TABLEBUILDER_PIXELLOOP_H

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "heightcalibration.h"
#include "threadpool.h"

namespace tablebuilder {

// Called on the caller's thread as rows complete: rowsDone of rows.
using PixelLoopProgress = std::function<void(int rowsDone, int rows)>;

struct PixelLoopOptions {
    // Number of threads; 0 or less takes PixelLoopThreads().  1 runs the loop
    // on the caller's thread.  Never more threads than rows are used.
    int threads = 0;
    // When not null: receives every pixel's chi-square, width x height
    // doubles, row-major (element r*width + c).
    double* chiSquareMap = nullptr;
    // When set: called after each completed row; rows 0 .. rowsDone-1 of the
    // matrices (and of the map) are then final, and written as the caller's
    // thread sees them.
    PixelLoopProgress progress;
    // When not null: the threads to fit on (at most threads of them);
    // otherwise the loop starts threads of its own.
    ThreadPool* pool = nullptr;
    // The widest vectors, in bits, that the surfaces are evaluated with: 512
    // (AVX-512), 256 (AVX2) or 128, as far as the processor has them; 0 or
    // less takes the widest it has.  All give the same bits; the tests
    // compare them.
    int registerBits = 0;
};

// The statistics of the per-pixel chi-squares in row-major order: sum is the
// running single-precision sum, smallest and largest start at 1.0e6 and -1.0e6.
// unfitted counts the pixels that could not be fitted (their chi-square, not a
// number, makes the sum not a number too).
struct PixelLoopStatistics {
    float sum;
    float smallest;
    float largest;
    int unfitted = 0;
};

// Fits every pixel (column c, row r) of a width x height table with order
// coefficients and writes coefficient k / 64^k to matrices[k][r*width + c].
// Needs at least order pairs, order >= 1, width and height >= 0.  A pixel whose
// values (or the powers of its phase up to order - 1) are not finite cannot be
// decomposed: its coefficients and its chi-square are not-a-number.  With more
// than one thread, the rows go out in blocks to worker threads, each with work
// arrays of its own, and the caller's thread sums the blocks in order.  A
// thread that cannot be started, or whose work arrays cannot be made, leaves
// its rows to the others (or to the caller's thread); it never ends the
// process.  Nothing is logged.  An exception thrown by options.progress (on the
// caller's thread) or inside a row's fit (on any thread: a fatal-error handler
// that throws, see numeric/unitarrays.h) stops the loop: every thread is joined
// and the first exception passes to the caller, with the matrices part-written.
PixelLoopStatistics CalculatePixelPolynomials(const std::vector<SurfacePair>& pairs, int order,
                                              int width, int height, float* const* matrices,
                                              const PixelLoopOptions& options);

// The most threads the loop uses, whatever it is asked for.
constexpr int kPixelLoopMostThreads = 256;

// The default thread count: every core (at most kPixelLoopMostThreads).
inline int PixelLoopThreads() {
    const unsigned int cores = std::thread::hardware_concurrency();
    if (cores == 0) {
        return 1;
    }
    return static_cast<int>(std::min<unsigned int>(cores, kPixelLoopMostThreads));
}

}  // namespace tablebuilder

#endif
