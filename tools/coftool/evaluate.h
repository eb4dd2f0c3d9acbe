// Turning phase maps into height maps with a coefficient table, and the error
// statistics against a known height.
#ifndef CALIB_TOOLS_COFTOOL_EVALUATE_H
#define CALIB_TOOLS_COFTOOL_EVALUATE_H

#include <cstddef>
#include <vector>

#include "coefficientfile.h"
#include "maps.h"

namespace coftool {

// The height of one pixel: the sum over k of coefficient k times phase^k,
// with the powers formed by repeated multiplication, in double precision.
double evalpixel(const float* coefficients, std::size_t stride, int count, double phase);

// A mask element marks a valid pixel when it is nonzero and not NaN.
bool MaskValid(double value);

// Heights for every pixel of phase, which must have the table's size.  A
// pixel that the mask (when given) marks not valid gets NaN.
std::vector<float> EvaluateHeights(const tablebuilder::coefficientfile::Table& table,
                                   const Map& phase, const Map* mask);

struct ErrorStats {
    std::size_t validPixels = 0;
    std::size_t totalPixels = 0;
    double rms = 0.0;
    double p99 = 0.0;  // 99th percentile of |error|, interpolated between ranks
    double maxAbs = 0.0;
};

// errors[i] = heights[i] - truth[i] where that pixel is valid (mask nonzero,
// height and truth finite), NaN elsewhere; stats over the valid pixels.
ErrorStats CompareHeights(const std::vector<float>& heights, const Map& truth, const Map* mask,
                          std::vector<float>* errors);

// Linear interpolation between the closest ranks: position q * (n - 1) of the
// sorted values (the usual definition of NumPy's percentile).  values is
// reordered.
double percentile(std::vector<double>* values, double q);

}  // namespace coftool

#endif
