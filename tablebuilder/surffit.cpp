// dsurffit: the surface fit over the fast loops of surffit.h.
#include "surffit.h"

#include "polynomialsurface.h"

namespace tablebuilder {

double* dsurffit(double* x, double* y, double* z, double* chisq, int count, int n) {
    return FitSurfaceWith(FastSurfaceSums(), x, y, z, chisq, count, n);
}

bool PolynomialSurface::Fit(int n, double& error) {
    return Fit(n, error, dsurffit);
}

}  // namespace tablebuilder
