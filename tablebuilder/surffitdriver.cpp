#include "surffitdriver.h"

#include <cmath>

#include "numeric/svd.h"
#include "numeric/unitarrays.h"
#include "surfaceterms.h"

namespace tablebuilder {

namespace {

// Running signed maximum; a largest value of exactly 0 would make every scaled
// coordinate non-finite, so it is replaced by 1 (no scaling in that direction).
double ScaleFactor(const double* values, int count) {
    double largest = -1e99;
    for (int m = 0; m < count; m++) {
        if (values[m] > largest) {
            largest = values[m];
        }
    }
    return largest == 0.0 ? 1.0 : largest;
}

}  // namespace

double* FitSurfaceWith(const SurfaceSums& sums, double* x, double* y, double* z, double* chisq,
                       int count, int n) {
    if (n < 1 || count < n) {
        return nullptr;
    }

    const double sx = ScaleFactor(x, count);
    const double sy = ScaleFactor(y, count);

    double** a = matrix(n, n);
    double* b = dvector(n);
    int* px = ivector(n);
    int* py = ivector(n);
    FillXExponents(px, n);
    FillYExponents(py, n);

    sums.normalEquations(x, y, z, count, sx, sy, px, py, n, a, b);

    double* w = dvector(n);
    double** v = matrix(n, n);
    dsvdcmp(a, n, n, w, v);

    // Drop the singular values that are negligible against the largest one.
    double wmax = 0.0;
    for (int j = 1; j <= n; j++) {
        if (w[j] > wmax) {
            wmax = w[j];
        }
    }
    const double threshold = 1e-14 * wmax;
    for (int j = 1; j <= n; j++) {
        if (w[j] < threshold) {
            w[j] = 0.0;
        }
    }

    double* c = dvector(n);
    dsvbacksub(a, w, v, n, n, b, c);

    // Back to the unscaled coordinates; the constant term needs nothing.
    for (int k = 2; k <= n; k++) {
        c[k] = (c[k] / std::pow(sx, px[k])) / std::pow(sy, py[k]);
    }

    // Sum of squared residuals, with the powers of the unscaled coordinates.
    *chisq = sums.squaredResiduals(x, y, z, count, c, px, py, n);

    freematrix(a);
    freedvector(b);
    freematrix(v);
    freedvector(w);
    freeivector(px);
    freeivector(py);
    return c;
}

}  // namespace tablebuilder
