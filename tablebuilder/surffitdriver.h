// The least-squares fit of a polynomial surface (dsurffit's contract,
// polynomialsurface.h), written once over its two loops over the points: the
// fast ones of surffit.h and the straightforward ones of reference/.
#ifndef CALIB_TABLEBUILDER_SURFFITDRIVER_H
#define CALIB_TABLEBUILDER_SURFFITDRIVER_H

namespace tablebuilder {

// The loops over the points.  Both take the term exponents px[1..n] and
// py[1..n] of the term order (surfaceterms.h); every power is as pow gives it.
struct SurfaceSums {
    // The normal equations of the basis over the scaled coordinates u = x / sx
    // and v = y / sy, point after point from 0: a[e][j] (n x n, from 1) =
    // u^(px_e + px_j) * v^(py_e + py_j) + a[e][j] and b[e] (from 1) =
    // (u^px_e * z) * v^py_e + b[e], from 0.  Sets every element of a and b.
    void (*normalEquations)(const double* x, const double* y, const double* z, int count, double sx,
                            double sy, const int* px, const int* py, int n, double** a, double* b);
    // The sum, in point order from 0, of (z_m - s_m)^2, where s_m is the sum
    // in term order from 0 of (x_m^px_k * c[k]) * y_m^py_k over k = 1..n.
    double (*squaredResiduals)(const double* x, const double* y, const double* z, int count,
                               const double* c, const int* px, const int* py, int n);
};

// dsurffit with the given loops.
double* FitSurfaceWith(const SurfaceSums& sums, double* x, double* y, double* z, double* chisq,
                       int count, int n);

}  // namespace tablebuilder

#endif
