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

#include <vector>

#include "pixellooptypes.h"
#include "threadpool.h"

namespace tablebuilder {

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

}  // namespace tablebuilder

#endif
