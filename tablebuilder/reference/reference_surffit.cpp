/*
 * Computes the two sums over the points in the plainest way and hands them to FitSurfaceWith,
 * which does the scaling, the solving and the freeing of its work arrays. Both loops run over the
 * points in order and, within a point, over the terms from 1, adding each product to its sum at
 * once.
 */
#include <cmath>

#include "reference.h"
#include "surffitdriver.h"

namespace tablebuilder {

void ReferenceNormalEquations(const double* x, const double* y, const double* z, int count,
                              double sx, double sy, const int* px, const int* py, int n,
                              double** a, double* b) {
    for (int e = 1; e <= n; e++) {
        for (int j = 1; j <= n; j++) {
            a[e][j] = 0.0;
        }
        b[e] = 0.0;
    }
    for (int m = 0; m < count; m++) {
        const double u = x[m] / sx;
        const double v = y[m] / sy;
        for (int e = 1; e <= n; e++) {
            for (int j = 1; j <= n; j++) {
                // Floating-point sums and products depend on their order, so regrouping this
                // expression or swapping the loops over points could change the last bits that the
                // tests compare.
                a[e][j] = std::pow(u, px[e] + px[j]) * std::pow(v, py[e] + py[j]) + a[e][j];
            }
            b[e] = (std::pow(u, px[e]) * z[m]) * std::pow(v, py[e]) + b[e];
        }
    }
}

double ReferenceSquaredResiduals(const double* x, const double* y, const double* z, int count,
                                 const double* c, const int* px, const int* py, int n) {
    double sum = 0.0;
    for (int m = 0; m < count; m++) {
        double s = 0.0;
        for (int k = 1; k <= n; k++) {
            s = (std::pow(x[m], px[k]) * c[k]) * std::pow(y[m], py[k]) + s;
        }
        const double residual = z[m] - s;
        sum = sum + residual * residual;
    }
    return sum;
}

double* ReferenceSurfFit(double* x, double* y, double* z, double* chisq, int count, int n) {
    return FitSurfaceWith(SurfaceSums{ReferenceNormalEquations, ReferenceSquaredResiduals}, x, y, z,
                          chisq, count, n);
}

}  // namespace tablebuilder
