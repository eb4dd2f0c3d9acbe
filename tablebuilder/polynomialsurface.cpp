#include "polynomialsurface.h"

#include <cmath>
#include <cstdio>

#include "eventlog.h"
#include "numeric/svd.h"
#include "numeric/unitarrays.h"

namespace {

// Terms run by total degree d = 0, 1, 2, ...; within a degree the x exponent
// falls from d to 0 while the y exponent rises from 0 to d.
void FillXExponents(int* exponents, int n) {
    int value = 0;
    int degree = 0;
    for (int k = 1; k <= n; k++) {
        exponents[k] = value;
        value = value - 1;
        if (value < 0) {
            degree = degree + 1;
            value = degree;
        }
    }
}

void FillYExponents(int* exponents, int n) {
    int value = 0;
    int degree = 0;
    for (int k = 1; k <= n; k++) {
        exponents[k] = value;
        value = value + 1;
        if (value > degree) {
            value = 0;
            degree = degree + 1;
        }
    }
}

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

// base^exponent in single precision by repeated squaring, every product
// rounded to float.  An exponent of 0 gives exactly 1, also for base 0.
inline float IntegerPower(float base, int exponent) {
    unsigned int bits = exponent < 0 ? 0u - static_cast<unsigned int>(exponent)
                                     : static_cast<unsigned int>(exponent);
    float result = 1.0f;
    float square = base;
    while (bits != 0) {
        if ((bits & 1u) != 0) {
            result = result * square;
        }
        bits >>= 1;
        if (bits != 0) {
            square = square * square;
        }
    }
    return exponent < 0 ? 1.0f / result : result;
}

}  // namespace

PolynomialSurface::PolynomialSurface() : xExponents(nullptr), yExponents(nullptr) {}

PolynomialSurface::~PolynomialSurface() {
    coefficients.clear();
    points.clear();
    if (xExponents != nullptr) {
        freeivector(xExponents);
    }
    if (yExponents != nullptr) {
        freeivector(yExponents);
    }
}

void PolynomialSurface::AddPoint(SurfacePoint point) {
    points.push_back(point);
}

void PolynomialSurface::ClearPoints() {
    points.clear();
}

int PolynomialSurface::PointCount() const {
    return static_cast<int>(points.size());
}

bool PolynomialSurface::Fit(int n, double& error) {
    const int count = PointCount();

    // Whatever happens below, the earlier fit is gone.
    coefficients.clear();
    if (xExponents != nullptr) {
        freeivector(xExponents);
        xExponents = nullptr;
    }
    if (yExponents != nullptr) {
        freeivector(yExponents);
        yExponents = nullptr;
    }

    // Too few points, and a term count below 1, are refused quietly.
    if (n < 1 || count < n) {
        return false;
    }

    double* fitted = nullptr;
    {
        // The work arrays live only for the fit itself.
        std::vector<double> xs(static_cast<size_t>(count));
        std::vector<double> ys(static_cast<size_t>(count));
        std::vector<double> values(static_cast<size_t>(count));
        for (int m = 0; m < count; m++) {
            xs[m] = points[m].x;
            ys[m] = points[m].y;
            values[m] = points[m].value;
        }
        fitted = dsurffit(xs.data(), ys.data(), values.data(), &error, count, n);
    }
    if (fitted == nullptr) {
        return false;
    }

    char message[128];
    std::snprintf(message, sizeof message,
                  "Fit %d points to surface with %d coefficients (rms deviation chisq=%7.2e)",
                  count, n, error);
    LogMessage(Info, "PolynomialSurface", message);

    coefficients.assign(fitted + 1, fitted + n + 1);
    xExponents = ivector(n);
    yExponents = ivector(n);
    FillXExponents(xExponents, n);
    FillYExponents(yExponents, n);
    freedvector(fitted);
    return true;
}

float PolynomialSurface::Evaluate(float x, float y) const {
    const double* c = coefficients.data();
    const int* px = xExponents;
    const int* py = yExponents;
    const int n = static_cast<int>(coefficients.size());
    float sum = 0.0f;
    for (int k = 1; k <= n; k++) {
        const float p = IntegerPower(x, px[k]);
        const float q = IntegerPower(y, py[k]);
        sum = static_cast<float>(static_cast<double>(p) * c[k - 1] * static_cast<double>(q) +
                                 static_cast<double>(sum));
    }
    return sum;
}

double* dsurffit(double* x, double* y, double* z, double* chisq, int count, int n) {
    if (n < 1 || count < n) {
        return nullptr;
    }

    const double sx = ScaleFactor(x, count);
    const double sy = ScaleFactor(y, count);

    double** a = matrix(n, n);
    double* b = dvector(n);
    for (int e = 1; e <= n; e++) {
        for (int j = 1; j <= n; j++) {
            a[e][j] = 0.0;
        }
        b[e] = 0.0;
    }
    int* px = ivector(n);
    int* py = ivector(n);
    FillXExponents(px, n);
    FillYExponents(py, n);

    // Normal equations of the scaled basis; every power is one pow call with
    // the summed exponent.
    for (int m = 0; m < count; m++) {
        const double u = x[m] / sx;
        const double v = y[m] / sy;
        for (int e = 1; e <= n; e++) {
            for (int j = 1; j <= n; j++) {
                a[e][j] = std::pow(u, px[e] + px[j]) * std::pow(v, py[e] + py[j]) + a[e][j];
            }
            b[e] = (std::pow(u, px[e]) * z[m]) * std::pow(v, py[e]) + b[e];
        }
    }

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

    double sum = 0.0;
    for (int m = 0; m < count; m++) {
        double s = 0.0;
        for (int k = 1; k <= n; k++) {
            s = (std::pow(x[m], px[k]) * c[k]) * std::pow(y[m], py[k]) + s;
        }
        const double residual = z[m] - s;
        sum = sum + residual * residual;
    }
    *chisq = sum;

    freematrix(a);
    freedvector(b);
    freematrix(v);
    freedvector(w);
    freeivector(px);
    freeivector(py);
    return c;
}
