/*
 * Fits a surface by least squares: it scales the coordinates, builds the normal equations, solves
 * them by singular value decomposition and converts the coefficients back before measuring the
 * residuals. All arrays passed between the steps are indexed from 1, except the samples, which
 * start at 0.
 */
#include <cmath>

#include "numeric/svd.h"
#include "numeric/unitarrays.h"
#include "reference.h"
#include "surfaceterms.h"

namespace tablebuilder {

namespace {

// The largest signed value, not the largest magnitude: -5, -3, -2 give -2, and the scaled values
// become 2.5, 1.5 and 1.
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
                // Multiplying two terms adds their exponents: for terms x and y the sample adds u
                // * v. Both halves of the symmetric matrix are summed separately.
                a[e][j] = std::pow(u, px[e] + px[j]) * std::pow(v, py[e] + py[j]) + a[e][j];
            }
            b[e] = (std::pow(u, px[e]) * z[m]) * std::pow(v, py[e]) + b[e];
        }
    }
}

// Takes unscaled coordinates, so c must already have its scaling undone.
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

    ReferenceNormalEquations(x, y, z, count, sx, sy, px, py, n, a, b);

    double* w = dvector(n);
    double** v = matrix(n, n);
    // The decomposition overwrites a with its left factor, which dsvbacksub reads below.
    dsvdcmp(a, n, n, w, v);

    double wmax = 0.0;
    for (int j = 1; j <= n; j++) {
        if (w[j] > wmax) {
            wmax = w[j];
        }
    }
    // Singular values this small relative to the largest are set to 0, and back substitution then
    // drops their directions instead of dividing by them. This gives dependent terms the
    // least-norm solution.
    const double threshold = 1e-14 * wmax;
    for (int j = 1; j <= n; j++) {
        if (w[j] < threshold) {
            w[j] = 0.0;
        }
    }

    double* c = dvector(n);
    dsvbacksub(a, w, v, n, n, b, c);

    // A coefficient of (x/sx)^p * (y/sy)^q is divided by sx^p * sy^q: with sx = -2, an x
    // coefficient of 3 becomes -1.5. Term 1 is constant and needs no change.
    for (int k = 2; k <= n; k++) {
        c[k] = (c[k] / std::pow(sx, px[k])) / std::pow(sy, py[k]);
    }

    const double sum = ReferenceSquaredResiduals(x, y, z, count, c, px, py, n);
    *chisq = sum;

    freematrix(a);
    freedvector(b);
    freematrix(v);
    freedvector(w);
    freeivector(px);
    freeivector(py);
    return c;
}

}  // namespace tablebuilder
