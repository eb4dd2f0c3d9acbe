// The straightforward forms in place of the fast ones, for the reference
// build of the plug-in that the tests and the benchmark compare with.
#include "reference.h"
#include "polynomialsurface.h"

double* dsurffit(double* x, double* y, double* z, double* chisq, int count, int n) {
    return ReferenceSurfFit(x, y, z, chisq, count, n);
}

PixelLoopStatistics CalculatePixelPolynomials(const std::vector<SurfacePair>& pairs, int order,
                                              int width, int height, float* const* matrices,
                                              const PixelLoopOptions& options) {
    const PixelLoopStatistics statistics =
        ReferencePixelLoop(pairs, order, width, height, matrices, options.chiSquareMap);
    if (options.progress) {
        options.progress(height, height);
    }
    return statistics;
}

int PixelLoopThreads() {
    return 1;
}
