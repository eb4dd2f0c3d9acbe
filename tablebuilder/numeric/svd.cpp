#include "svd.h"

#include <cmath>

#include "unitarrays.h"

namespace {

// |p| with the sign of q, where q = 0 (of either sign) counts as positive.
inline double Sign(double p, double q) {
    return q >= 0.0 ? std::fabs(p) : -std::fabs(p);
}

// r*r, taken as exactly 0 when r is 0.
inline double Square(double r) {
    return r == 0.0 ? 0.0 : r * r;
}

}  // namespace

double dhypot(double a, double b) {
    double p = std::fabs(a);
    double q = std::fabs(b);
    if (q < p) {
        double r = q / p;
        return p * std::sqrt(1.0 + Square(r));
    }
    if (q == 0.0)
        return 0.0;
    double r = p / q;
    return q * std::sqrt(1.0 + Square(r));
}

void dsvdcmp(double** a, int m, int n, double* w, double** v) {
    double* e = dvector(n);
    dsvdcmpwork(a, m, n, w, v, e);
    freedvector(e);
}

void dsvdcmpwork(double** a, int m, int n, double* w, double** v, double* e) {
    int i, j, k, l = 1, nm;
    double c, f, h, s, x, y, z;
    double g = 0.0, scale = 0.0, anorm = 0.0;

    // A value is negligible when adding it to the matrix norm changes nothing.
    auto negligible = [&anorm](double q) { return std::fabs(q) + anorm == anorm; };

    // Householder reduction to upper bidiagonal form: w holds the diagonal,
    // e the superdiagonal (e[1] = 0).
    for (i = 1; i <= n; i++) {
        l = i + 1;
        e[i] = scale * g;
        g = s = scale = 0.0;
        if (i <= m) {
            for (k = i; k <= m; k++)
                scale += std::fabs(a[k][i]);
            if (scale != 0.0) {
                for (k = i; k <= m; k++) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                f = a[i][i];
                g = -Sign(std::sqrt(s), f);
                h = f * g - s;
                a[i][i] = f - g;
                for (j = l; j <= n; j++) {
                    s = 0.0;
                    for (k = i; k <= m; k++)
                        s += a[k][i] * a[k][j];
                    f = s / h;
                    for (k = i; k <= m; k++)
                        a[k][j] += f * a[k][i];
                }
                for (k = i; k <= m; k++)
                    a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        g = s = scale = 0.0;
        if (i <= m && i != n) {
            for (k = l; k <= n; k++)
                scale += std::fabs(a[i][k]);
            if (scale != 0.0) {
                for (k = l; k <= n; k++) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                f = a[i][l];
                g = -Sign(std::sqrt(s), f);
                h = f * g - s;
                a[i][l] = f - g;
                for (k = l; k <= n; k++)
                    e[k] = a[i][k] / h;
                for (j = l; j <= m; j++) {
                    s = 0.0;
                    for (k = l; k <= n; k++)
                        s += a[j][k] * a[i][k];
                    for (k = l; k <= n; k++)
                        a[j][k] += s * e[k];
                }
                for (k = l; k <= n; k++)
                    a[i][k] *= scale;
            }
        }
        double t = std::fabs(w[i]) + std::fabs(e[i]);
        if (t > anorm)
            anorm = t;
    }

    // Accumulate the right-hand transformations into v.
    for (i = n; i >= 1; i--) {
        if (i < n) {
            if (g != 0.0) {
                // Two divisions, in this order, against possible underflow.
                for (j = l; j <= n; j++)
                    v[j][i] = (a[i][j] / a[i][l]) / g;
                for (j = l; j <= n; j++) {
                    s = 0.0;
                    for (k = l; k <= n; k++)
                        s += a[i][k] * v[k][j];
                    for (k = l; k <= n; k++)
                        v[k][j] += s * v[k][i];
                }
            }
            for (j = l; j <= n; j++)
                v[i][j] = v[j][i] = 0.0;
        }
        v[i][i] = 1.0;
        g = e[i];
        l = i;
    }

    // Accumulate the left-hand transformations: a becomes U.
    for (i = (m < n ? m : n); i >= 1; i--) {
        l = i + 1;
        g = w[i];
        for (j = l; j <= n; j++)
            a[i][j] = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (j = l; j <= n; j++) {
                s = 0.0;
                for (k = l; k <= m; k++)
                    s += a[k][i] * a[k][j];
                f = (s / a[i][i]) * g;
                for (k = i; k <= m; k++)
                    a[k][j] += f * a[k][i];
            }
            for (j = i; j <= m; j++)
                a[j][i] *= g;
        } else {
            for (j = i; j <= m; j++)
                a[j][i] = 0.0;
        }
        a[i][i] += 1.0;
    }

    // Diagonalise the bidiagonal form, one singular value at a time from the
    // bottom, by implicitly shifted QR sweeps.
    for (k = n; k >= 1; k--) {
        for (int pass = 1; pass <= 30; pass++) {
            // Find the top l of the unreduced block that ends at k.  Reaching
            // l = 1 ends the search (e[1] is always 0).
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
                // w[l-1] is negligible: chase e[l] out of the block.
                nm = l - 1;
                c = 0.0;
                s = 1.0;
                for (i = l; i <= k; i++) {
                    f = s * e[i];
                    e[i] = c * e[i];
                    if (negligible(f))
                        break;
                    g = w[i];
                    h = dhypot(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (j = 1; j <= m; j++) {
                        y = a[j][nm];
                        z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            z = w[k];
            if (l == k) {
                // Converged; make the singular value non-negative.
                if (z < 0.0) {
                    w[k] = -z;
                    for (j = 1; j <= n; j++)
                        v[j][k] = -v[j][k];
                }
                break;
            }
            if (pass == 30)
                numfatal("no convergence in 30 dsvdcmp iterations");

            // Shift from the bottom 2 x 2 minor.
            x = w[l];
            nm = k - 1;
            y = w[nm];
            g = e[nm];
            h = e[k];
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = dhypot(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + Sign(g, f))) - h)) / x;

            // QR sweep over the block l..k.
            c = s = 1.0;
            for (j = l; j <= nm; j++) {
                i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = dhypot(f, h);
                e[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y = y * c;
                for (int r = 1; r <= n; r++) {
                    double p = v[r][j];
                    double q = v[r][i];
                    v[r][j] = p * c + q * s;
                    v[r][i] = q * c - p * s;
                }
                z = dhypot(f, h);
                w[j] = z;
                if (z != 0.0) {
                    double rz = 1.0 / z;
                    c = f * rz;
                    s = h * rz;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int r = 1; r <= m; r++) {
                    double p = a[r][j];
                    double q = a[r][i];
                    a[r][j] = p * c + q * s;
                    a[r][i] = q * c - p * s;
                }
            }
            e[l] = 0.0;
            e[k] = f;
            w[k] = x;
        }
    }
}

void dsvbacksub(double** u, double* w, double** v, int m, int n, double* b, double* x) {
    double* t = dvector(n);
    dsvbacksubwork(u, w, v, m, n, b, x, t);
    freedvector(t);
}

void dsvbacksubwork(double** u, double* w, double** v, int m, int n, double* b, double* x,
                    double* t) {
    for (int j = 1; j <= n; j++) {
        double s = 0.0;
        if (w[j] != 0.0) {
            for (int i = 1; i <= m; i++)
                s += u[i][j] * b[i];
            s /= w[j];
        }
        t[j] = s;
    }
    for (int j = 1; j <= n; j++) {
        double s = 0.0;
        for (int r = 1; r <= n; r++)
            s += v[j][r] * t[r];
        x[j] = s;
    }
}
