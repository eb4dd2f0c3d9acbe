// The types of the pixel loop: what its forms take (the planes' surface pairs,
// the options) and give (the statistics), and the form itself.  The fast form
// is in pixelloop.h, the straightforward one in reference/.
#ifndef CALIB_TABLEBUILDER_PIXELLOOPTYPES_H
#define CALIB_TABLEBUILDER_PIXELLOOPTYPES_H

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "polynomialsurface.h"

namespace tablebuilder {

class ThreadPool;

// The phase surface and the height surface of one plane, owned by the pair.
struct SurfacePair {
    std::unique_ptr<PolynomialSurface> phaseSurface;
    std::unique_ptr<PolynomialSurface> heightSurface;
};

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

// A form of the pixel loop, with CalculatePixelPolynomials's contract
// (pixelloop.h): the fast form itself, or the straightforward one of
// tablebuilder/reference/.
using PixelLoopForm = PixelLoopStatistics (*)(const std::vector<SurfacePair>& pairs, int order,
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
