/*
 * Samples every surface pair at each pixel, fits a polynomial of the height values against the
 * scaled phase values, and stores each coefficient in its own row-major matrix. The sample buffers
 * are allocated once and refilled per pixel, while each fit's coefficients are freed before the
 * next. The second entry point passes on the map from the options and reports progress.
 */
#include <cstddef>

#include "numeric/fits.h"
#include "numeric/unitarrays.h"
#include "reference.h"

namespace tablebuilder {

PixelLoopStatistics ReferencePixelLoop(const std::vector<SurfacePair>& pairs, int order, int width,
                                       int height, float* const* matrices, double* chiSquareMap) {
    const int n = static_cast<int>(pairs.size());
    double* x = dvector(n);
    double* y = dvector(n);

    float sum = 0.0f;
    // An image without pixels returns these starting values unchanged.
    float smallest = 1.0e6f;
    float largest = -1.0e6f;
    for (int r = 0; r < height; ++r) {
        const float row = static_cast<float>(r);
        for (int c = 0; c < width; ++c) {
            const float column = static_cast<float>(c);
            for (int i = 1; i <= n; ++i) {
                const SurfacePair& pair = pairs[static_cast<std::size_t>(i - 1)];
                // The factor is 1/64, so a phase of 128 enters the fit as 2; the coefficients are
                // converted back below.
                x[i] = static_cast<double>(pair.phaseSurface->Evaluate(column, row)) * 0.015625;
                y[i] = static_cast<double>(pair.heightSurface->Evaluate(column, row));
            }
            double chisq = 0.0;
            double* a = dpolyfit(x, y, &chisq, n, order);

            // Added in double but rounded to float after every pixel, so the total depends on the
            // visiting order.
            sum = static_cast<float>(static_cast<double>(sum) + chisq);
            if (chisq > largest) {
                largest = static_cast<float>(chisq);
            }
            if (chisq < smallest) {
                smallest = static_cast<float>(chisq);
            }

            const std::size_t index =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(c);
            if (chiSquareMap != nullptr) {
                chiSquareMap[index] = chisq;
            }
            // a[k + 1] belongs to (phase/64)^k, so dividing by 64^k gives the coefficient for the
            // plain phase: at k = 2 a fitted 8192 is stored as 2.
            double power = 1.0;
            for (int k = 0; k < order; ++k) {
                matrices[k][index] = static_cast<float>(a[k + 1] / power);
                power *= 64.0;
            }
            freedvector(a);
        }
    }
    freedvector(x);
    freedvector(y);
    return PixelLoopStatistics{sum, smallest, largest};
}

PixelLoopStatistics ReferencePixelLoopForm(const std::vector<SurfacePair>& pairs, int order,
                                           int width, int height, float* const* matrices,
                                           const PixelLoopOptions& options) {
    const PixelLoopStatistics statistics =
        ReferencePixelLoop(pairs, order, width, height, matrices, options.chiSquareMap);
    if (options.progress) {
        options.progress(height, height);
    }
    return statistics;
}

}  // namespace tablebuilder
