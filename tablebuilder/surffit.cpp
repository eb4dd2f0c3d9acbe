// The least-squares fit of a polynomial surface to scattered points.
//
// Every power is one call of pow on the scaled (or, for the residuals, the
// unscaled) coordinate with an integer exponent.  Since pow's result depends
// only on its arguments, each point's powers are computed once per exponent
// and reused wherever that exponent occurs.  The element A[e][j] of the normal
// matrix receives, point after point, u^(px_e + px_j) * v^(py_e + py_j): all
// elements with the same pair of summed exponents receive the same sequence of
// products, in the same order, and so hold the same sum.  Each distinct pair
// is therefore accumulated once and copied to its elements afterwards.
#include <cmath>

#include "numeric/svd.h"
#include "numeric/unitarrays.h"
#include "polynomialsurface.h"
#include "surfaceterms.h"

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

int Largest(const int* values, int n) {
    int largest = 0;
    for (int k = 1; k <= n; k++) {
        if (values[k] > largest) {
            largest = values[k];
        }
    }
    return largest;
}

// powers[k] = pow(base, k) for k = 0..top, one pow call each.
void Powers(double base, int top, double* powers) {
    for (int k = 0; k <= top; k++) {
        powers[k] = std::pow(base, static_cast<double>(k));
    }
}

}  // namespace

double* dsurffit(double* x, double* y, double* z, double* chisq, int count, int n) {
    if (n < 1 || count < n) {
        return nullptr;
    }

    const double sx = ScaleFactor(x, count);
    const double sy = ScaleFactor(y, count);

    double** a = matrix(n, n);
    double* b = dvector(n);
    for (int e = 1; e <= n; e++) {
        b[e] = 0.0;
    }
    int* px = ivector(n);
    int* py = ivector(n);
    FillXExponents(px, n);
    FillYExponents(py, n);

    // The distinct pairs of summed exponents of the normal matrix, numbered in
    // the order in which the elements first meet them; pairOf[(e-1)*n + j] is
    // the number (from 1) of element [e][j]'s pair.
    const int topX = Largest(px, n);
    const int topY = Largest(py, n);
    const int gridWidth = 2 * topY + 1;
    int* pairAt = ivector((2 * topX + 1) * gridWidth);  // [1 + sumX*gridWidth + sumY]
    for (int g = 1; g <= (2 * topX + 1) * gridWidth; g++) {
        pairAt[g] = 0;
    }
    int* pairOf = ivector(n * n);
    int* pairX = ivector(n * n);
    int* pairY = ivector(n * n);
    int pairs = 0;
    for (int e = 1; e <= n; e++) {
        for (int j = 1; j <= n; j++) {
            const int sumX = px[e] + px[j];
            const int sumY = py[e] + py[j];
            int& pair = pairAt[1 + sumX * gridWidth + sumY];
            if (pair == 0) {
                pairs = pairs + 1;
                pair = pairs;
                pairX[pairs] = sumX;
                pairY[pairs] = sumY;
            }
            pairOf[(e - 1) * n + j] = pair;
        }
    }
    double* sums = dvector(pairs);
    for (int q = 1; q <= pairs; q++) {
        sums[q] = 0.0;
    }

    // Normal equations of the scaled basis.
    double* powU = dvector(2 * topX + 1);  // [1 + k] = pow(u, k)
    double* powV = dvector(2 * topY + 1);
    for (int m = 0; m < count; m++) {
        const double u = x[m] / sx;
        const double v = y[m] / sy;
        Powers(u, 2 * topX, powU + 1);
        Powers(v, 2 * topY, powV + 1);
        for (int q = 1; q <= pairs; q++) {
            sums[q] = powU[1 + pairX[q]] * powV[1 + pairY[q]] + sums[q];
        }
        for (int e = 1; e <= n; e++) {
            b[e] = (powU[1 + px[e]] * z[m]) * powV[1 + py[e]] + b[e];
        }
    }
    for (int e = 1; e <= n; e++) {
        for (int j = 1; j <= n; j++) {
            a[e][j] = sums[pairOf[(e - 1) * n + j]];
        }
    }
    freedvector(sums);
    freeivector(pairY);
    freeivector(pairX);
    freeivector(pairOf);
    freeivector(pairAt);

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
    double sum = 0.0;
    for (int m = 0; m < count; m++) {
        Powers(x[m], topX, powU + 1);
        Powers(y[m], topY, powV + 1);
        double s = 0.0;
        for (int k = 1; k <= n; k++) {
            s = (powU[1 + px[k]] * c[k]) * powV[1 + py[k]] + s;
        }
        const double residual = z[m] - s;
        sum = sum + residual * residual;
    }
    *chisq = sum;

    freedvector(powV);
    freedvector(powU);
    freematrix(a);
    freedvector(b);
    freematrix(v);
    freedvector(w);
    freeivector(px);
    freeivector(py);
    return c;
}
