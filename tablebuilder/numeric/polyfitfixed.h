// The unit-weight polynomial fit of dsvdfitwork for a number of terms known
// when compiling.  It performs exactly the operations of dsvdfitwork,
// dsvdcmpwork and dsvbacksubwork, in the same order, and so gives the same
// bits; it differs only in how it reaches the numbers: U and V are indexed in
// their dense data blocks with a fixed row length, dhypot is expanded in
// place, the loops over the terms have fixed bounds, and the unit weights are
// constants.  Used by dpolyfitws for small term counts.
#ifndef CALIB_TABLEBUILDER_NUMERIC_POLYFITFIXED_H
#define CALIB_TABLEBUILDER_NUMERIC_POLYFITFIXED_H

#include <cmath>

#include "unitarrays.h"

namespace polyfitfixed {

// |p| with the sign of q, where q = 0 (of either sign) counts as positive.
inline double Sign(double p, double q) {
    return q >= 0.0 ? std::fabs(p) : -std::fabs(p);
}

// dhypot, operation for operation.
inline double Hypot(double a, double b) {
    const double p = std::fabs(a);
    const double q = std::fabs(b);
    if (q < p) {
        const double r = q / p;
        return p * std::sqrt(1.0 + (r == 0.0 ? 0.0 : r * r));
    }
    if (q == 0.0)
        return 0.0;
    const double r = p / q;
    return q * std::sqrt(1.0 + (r == 0.0 ? 0.0 : r * r));
}

#define A(i, j) a0[((i)-1) * N + ((j)-1)]
#define V(i, j) v0[((i)-1) * N + ((j)-1)]

// The first part of dsvdcmpwork on the m x N matrix whose element [i][j] is
// a0[(i-1)*N + j-1], with V's element [i][j] at v0[(i-1)*N + j-1] and w[1..N],
// e[1..N]: the reduction to bidiagonal form and the accumulation of both
// transformations.  Returns the norm that the diagonalisation measures against.
template <int N>
double SvdReduce(double* a0, int m, double* w, double* v0, double* e) {
    const int n = N;
    int i, j, k, l = 1;
    double f, h, s;
    double g = 0.0, scale = 0.0, anorm = 0.0;

    for (i = 1; i <= n; i++) {
        l = i + 1;
        e[i] = scale * g;
        g = s = scale = 0.0;
        if (i <= m) {
            for (k = i; k <= m; k++)
                scale += std::fabs(A(k, i));
            if (scale != 0.0) {
                for (k = i; k <= m; k++) {
                    A(k, i) /= scale;
                    s += A(k, i) * A(k, i);
                }
                f = A(i, i);
                g = -Sign(std::sqrt(s), f);
                h = f * g - s;
                A(i, i) = f - g;
                for (j = l; j <= n; j++) {
                    s = 0.0;
                    for (k = i; k <= m; k++)
                        s += A(k, i) * A(k, j);
                    f = s / h;
                    for (k = i; k <= m; k++)
                        A(k, j) += f * A(k, i);
                }
                for (k = i; k <= m; k++)
                    A(k, i) *= scale;
            }
        }
        w[i] = scale * g;
        g = s = scale = 0.0;
        if (i <= m && i != n) {
            for (k = l; k <= n; k++)
                scale += std::fabs(A(i, k));
            if (scale != 0.0) {
                for (k = l; k <= n; k++) {
                    A(i, k) /= scale;
                    s += A(i, k) * A(i, k);
                }
                f = A(i, l);
                g = -Sign(std::sqrt(s), f);
                h = f * g - s;
                A(i, l) = f - g;
                for (k = l; k <= n; k++)
                    e[k] = A(i, k) / h;
                for (j = l; j <= m; j++) {
                    s = 0.0;
                    for (k = l; k <= n; k++)
                        s += A(j, k) * A(i, k);
                    for (k = l; k <= n; k++)
                        A(j, k) += s * e[k];
                }
                for (k = l; k <= n; k++)
                    A(i, k) *= scale;
            }
        }
        const double t = std::fabs(w[i]) + std::fabs(e[i]);
        if (t > anorm)
            anorm = t;
    }

    for (i = n; i >= 1; i--) {
        if (i < n) {
            if (g != 0.0) {
                for (j = l; j <= n; j++)
                    V(j, i) = (A(i, j) / A(i, l)) / g;
                for (j = l; j <= n; j++) {
                    s = 0.0;
                    for (k = l; k <= n; k++)
                        s += A(i, k) * V(k, j);
                    for (k = l; k <= n; k++)
                        V(k, j) += s * V(k, i);
                }
            }
            for (j = l; j <= n; j++)
                V(i, j) = V(j, i) = 0.0;
        }
        V(i, i) = 1.0;
        g = e[i];
        l = i;
    }

    for (i = (m < n ? m : n); i >= 1; i--) {
        l = i + 1;
        g = w[i];
        for (j = l; j <= n; j++)
            A(i, j) = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (j = l; j <= n; j++) {
                s = 0.0;
                for (k = l; k <= m; k++)
                    s += A(k, i) * A(k, j);
                f = (s / A(i, i)) * g;
                for (k = i; k <= m; k++)
                    A(k, j) += f * A(k, i);
            }
            for (j = i; j <= m; j++)
                A(j, i) *= g;
        } else {
            for (j = i; j <= m; j++)
                A(j, i) = 0.0;
        }
        A(i, i) += 1.0;
    }
    return anorm;
}

// The rest of dsvdcmpwork: the diagonalisation, from singular value kStart and
// its pass passStart on (N and 1 for the whole of it).
template <int N>
void SvdDiagonalize(double* a0, int m, double* w, double* v0, double* e, double anorm, int kStart,
                    int passStart) {
    const int n = N;
    int i, j, k, l, nm;
    double c, f, g, h, s, x, y, z;

    auto negligible = [anorm](double q) { return std::fabs(q) + anorm == anorm; };

    for (k = kStart; k >= 1; k--) {
        for (int pass = k == kStart ? passStart : 1; pass <= 30; pass++) {
            bool cancel = false;
            for (l = k; l > 1; l--) {
                if (negligible(e[l]))
                    break;
                if (negligible(w[l - 1])) {
                    cancel = true;
                    break;
                }
            }
            if (cancel) {
                nm = l - 1;
                c = 0.0;
                s = 1.0;
                for (i = l; i <= k; i++) {
                    f = s * e[i];
                    e[i] = c * e[i];
                    if (negligible(f))
                        break;
                    g = w[i];
                    h = Hypot(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (j = 1; j <= m; j++) {
                        y = A(j, nm);
                        z = A(j, i);
                        A(j, nm) = y * c + z * s;
                        A(j, i) = z * c - y * s;
                    }
                }
            }
            z = w[k];
            if (l == k) {
                if (z < 0.0) {
                    w[k] = -z;
                    for (j = 1; j <= n; j++)
                        V(j, k) = -V(j, k);
                }
                break;
            }
            if (pass == 30)
                numfatal("no convergence in 30 dsvdcmp iterations");

            x = w[l];
            nm = k - 1;
            y = w[nm];
            g = e[nm];
            h = e[k];
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = Hypot(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + Sign(g, f))) - h)) / x;

            c = s = 1.0;
            for (j = l; j <= nm; j++) {
                i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = Hypot(f, h);
                e[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y = y * c;
                for (int r = 1; r <= n; r++) {
                    const double p = V(r, j);
                    const double q = V(r, i);
                    V(r, j) = p * c + q * s;
                    V(r, i) = q * c - p * s;
                }
                z = Hypot(f, h);
                w[j] = z;
                if (z != 0.0) {
                    const double rz = 1.0 / z;
                    c = f * rz;
                    s = h * rz;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int r = 1; r <= m; r++) {
                    const double p = A(r, j);
                    const double q = A(r, i);
                    A(r, j) = p * c + q * s;
                    A(r, i) = q * c - p * s;
                }
            }
            e[l] = 0.0;
            e[k] = f;
            w[k] = x;
        }
    }
}

#undef A
#undef V

// dsvdcmpwork in the layout of SvdReduce.
template <int N>
void SvdFixed(double* a0, int m, double* w, double* v0, double* e) {
    const double anorm = SvdReduce<N>(a0, m, w, v0, e);
    SvdDiagonalize<N>(a0, m, w, v0, e, anorm, N, 1);
}

// The end of dsvdfitwork with unit weights, after the decomposition: the
// threshold, the back-substitution and the chi-square.
template <int N>
void FitFinish(double* x, double* y, int ndata, double* a, double* u0, double* v0, double* w,
               double* chisq, double* b, double* basis, double* t) {
    const double sig = 1.0;
    // Drop the singular values below the tolerance times the largest one.
    double wmax = 0.0;
    for (int j = 1; j <= N; j++) {
        if (wmax < w[j])
            wmax = w[j];
    }
    const double thresh = 1.0e-14 * wmax;
    for (int j = 1; j <= N; j++) {
        if (w[j] < thresh)
            w[j] = 0.0;
    }

    // Back-substitution.
    for (int j = 1; j <= N; j++) {
        double s = 0.0;
        if (w[j] != 0.0) {
            for (int i = 1; i <= ndata; i++)
                s += u0[(i - 1) * N + (j - 1)] * b[i];
            s /= w[j];
        }
        t[j] = s;
    }
    for (int j = 1; j <= N; j++) {
        double s = 0.0;
        for (int r = 1; r <= N; r++)
            s += v0[(j - 1) * N + (r - 1)] * t[r];
        a[j] = s;
    }

    // Chi-square of the fitted coefficients.
    double sum = 0.0;
    for (int i = 1; i <= ndata; i++) {
        basis[1] = 1.0;
        for (int j = 2; j <= N; j++)
            basis[j] = basis[j - 1] * x[i];
        double fitted = 0.0;
        for (int j = 1; j <= N; j++)
            fitted += a[j] * basis[j];
        const double r = (y[i] - fitted) / sig;
        sum = sum + r * r;
    }
    *chisq = sum;
}

// dsvdfitwork with every sig[i] = 1: u and v are unit-offset matrices of
// ndata x N and N x N (made by matrix()), the vectors unit-offset as there.
template <int N>
void PolyFitFixed(double* x, double* y, int ndata, double* a, double** u, double** v, double* w,
                  double* chisq, double* b, double* basis, double* e, double* t) {
    double* const u0 = &u[1][1];
    double* const v0 = &v[1][1];
    const double sig = 1.0;

    // Weighted design matrix and data.
    for (int i = 1; i <= ndata; i++) {
        basis[1] = 1.0;
        for (int j = 2; j <= N; j++)
            basis[j] = basis[j - 1] * x[i];
        const double weight = 1.0 / sig;
        for (int j = 1; j <= N; j++)
            u0[(i - 1) * N + (j - 1)] = basis[j] * weight;
        b[i] = y[i] * weight;
    }

    SvdFixed<N>(u0, ndata, w, v0, e);
    FitFinish<N>(x, y, ndata, a, u0, v0, w, chisq, b, basis, t);
}

}  // namespace polyfitfixed

#endif
