/*
 * Evaluates each pixel's polynomial over a whole map and measures the result against known
 * heights. The table stores one matrix after another, so a pixel's coefficients lie a full matrix
 * apart and are read with that stride. NaN stands for a pixel without a height, and CompareHeights
 * leaves such pixels out, so the heights can be passed straight on. Maps share the table's element
 * index, so callers must match the sizes beforehand.
 */
#include "evaluate.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tablebuilder;

namespace coftool {

bool MaskValid(double value) {
    return value != 0.0 && !std::isnan(value);
}

// Coefficients 1, 2, 3 at phase 2 give 1 + 2 * 2 + 3 * 4 = 17; a count of 0 gives 0.
double evalpixel(const float* coefficients, std::size_t stride, int count, double phase) {
    double sum = 0.0;
    double power = 1.0;
    for (int k = 0; k < count; ++k) {
        sum += static_cast<double>(coefficients[k * stride]) * power;
        power *= phase;
    }
    return sum;
}

std::vector<float> EvaluateHeights(const coefficientfile::Table& table, const Map& phase,
                                   const Map* mask) {
    const std::size_t n = table.MatrixElements();
    std::vector<float> heights(n);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
        if (mask && !MaskValid(mask->values[i])) {
            heights[i] = nan;
            continue;
        }
        heights[i] = static_cast<float>(
            evalpixel(table.values.data() + i, n, table.MatrixCount(), phase.values[i]));
    }
    return heights;
}

double percentile(std::vector<double>* values, double q) {
    if (values->empty())
        return std::numeric_limits<double>::quiet_NaN();
    // Five values with q = 0.99 give position 3.96, so the result is rank 3 plus 0.96 of the way
    // to rank 4. q must lie in [0, 1], or the rank falls outside the array.
    double position = q * static_cast<double>(values->size() - 1);
    std::size_t below = static_cast<std::size_t>(std::floor(position));
    // The two ranks around the position, without sorting the rest.
    auto at = values->begin() + static_cast<std::ptrdiff_t>(below);
    std::nth_element(values->begin(), at, values->end());
    const double low = *at;
    // nth_element leaves nothing smaller than *at behind it, so the least element there is the
    // next rank. The top rank has none and uses low again.
    const double high = below + 1 < values->size() ? *std::min_element(at + 1, values->end()) : low;
    double fraction = position - static_cast<double>(below);
    return low + fraction * (high - low);
}

ErrorStats CompareHeights(const std::vector<float>& heights, const Map& truth, const Map* mask,
                          std::vector<float>* errors) {
    ErrorStats stats;
    stats.totalPixels = heights.size();
    std::vector<double> absolute;
    double sumSquares = 0.0;
    if (errors)
        errors->assign(heights.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < heights.size(); ++i) {
        if (mask && mask->values[i] == 0.0)
            continue;
        double h = heights[i];
        double t = truth.values[i];
        // One NaN or infinity would spoil the sum and the ranking.
        if (!std::isfinite(h) || !std::isfinite(t))
            continue;
        double e = h - t;
        if (errors)
            (*errors)[i] = static_cast<float>(e);
        sumSquares += e * e;
        absolute.push_back(std::fabs(e));
        stats.maxAbs = std::max(stats.maxAbs, std::fabs(e));
    }
    stats.validPixels = absolute.size();
    if (stats.validPixels > 0) {
        stats.rms = std::sqrt(sumSquares / static_cast<double>(stats.validPixels));
        stats.p99 = percentile(&absolute, 0.99);
    }
    return stats;
}

}  // namespace coftool
