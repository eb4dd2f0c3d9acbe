// The two loops over the points that dsurffit runs, on their own so that they
// can be checked against the straightforward loops.  Both take the term
// exponents px[1..n] and py[1..n] of the term order (surfaceterms.h).
#ifndef CALIB_TABLEBUILDER_SURFFIT_H
#define CALIB_TABLEBUILDER_SURFFIT_H

namespace tablebuilder {

// The normal equations of the basis over the scaled coordinates u = x / sx and
// v = y / sy, point after point from 0: a[e][j] (n x n, from 1) =
// u^(px_e + px_j) * v^(py_e + py_j) + a[e][j] and b[e] (from 1) =
// (u^px_e * z) * v^py_e + b[e]; every power as pow gives it.  Sets every
// element of a and b.
void NormalEquations(const double* x, const double* y, const double* z, int count, double sx,
                     double sy, const int* px, const int* py, int n, double** a, double* b);

// The sum, in point order from 0, of (z_m - s_m)^2, where s_m is the sum in
// term order from 0 of (x_m^px_k * c[k]) * y_m^py_k over k = 1..n; every power
// as pow gives it.
double SquaredResiduals(const double* x, const double* y, const double* z, int count,
                        const double* c, const int* px, const int* py, int n);

}  // namespace tablebuilder

#endif
