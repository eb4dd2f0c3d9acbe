/*
 * Fits a polynomial in x and y to collected points and evaluates it. The work is split so that
 * computing can happen apart from the surface: SolveSurface turns plain arrays into a SurfaceFit
 * without touching a surface or logging, and Adopt logs that result and installs it. Fit runs both
 * in turn on the surface's own points. Evaluation needs just the coefficients and exponents, so
 * points may be cleared after a fit; without a fit it yields 0.
 */
#include "polynomialsurface.h"

#include <algorithm>
#include <cstdio>

#include "eventlog.h"
#include "numeric/unitarrays.h"
#include "surfaceterms.h"

namespace tablebuilder {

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

// On failure error keeps the caller's value, and the surface is left without a fit.
bool PolynomialSurface::Fit(int n, double& error, SurfaceFitForm form) {
    // Whatever happens below, the earlier fit is gone.
    ClearFit();
    return Adopt(Solve(n, form), error);
}

SurfaceFit PolynomialSurface::Solve(int n, SurfaceFitForm form) const {
    const int count = PointCount();
    // Too few points, and a term count below 1, are refused quietly.
    if (n < 1 || count < n) {
        // Null arrays are fine here because SolveSurface tests the same condition and returns
        // before it passes them on.
        return SolveSurface(nullptr, nullptr, nullptr, count, n, form);
    }
    // The work arrays live only for the fit itself.
    std::vector<double> xs(static_cast<size_t>(count));
    std::vector<double> ys(static_cast<size_t>(count));
    std::vector<double> values(static_cast<size_t>(count));
    for (int m = 0; m < count; m++) {
        xs[m] = points[m].x;
        ys[m] = points[m].y;
        values[m] = points[m].value;
    }
    return SolveSurface(xs.data(), ys.data(), values.data(), count, n, form);
}

SurfaceFit SolveSurface(double* x, double* y, double* values, int count, int n,
                        SurfaceFitForm form) {
    SurfaceFit fit;
    fit.terms = n;
    fit.points = count;
    if (n < 1 || count < n) {
        return fit;
    }
    double* fitted = form(x, y, values, &fit.error, count, n);
    // A null result leaves solved unset, which Adopt reports as false.
    if (fitted == nullptr) {
        return fit;
    }
    try {
        // The fitted array counts from 1, the vector from 0: with n = 3, fitted[1] to fitted[3]
        // become coefficients[0] to [2].
        fit.coefficients.assign(fitted + 1, fitted + n + 1);
    } catch (...) {
        // The array is a raw allocation, so it must be freed by hand if the copy runs out of
        // memory.
        freedvector(fitted);
        throw;
    }
    freedvector(fitted);
    fit.solved = true;
    return fit;
}

// Uses the point count stored in the fit, not the surface's own, so a surface that holds no points
// can adopt a fit.
bool PolynomialSurface::Adopt(const SurfaceFit& fit, double& error) {
    ClearFit();
    if (!fit.solved) {
        return false;
    }
    error = fit.error;
    const int n = fit.terms;

    char message[128];
    std::snprintf(message, sizeof message,
                  "Fit %d points to surface with %d coefficients (rms deviation chisq=%7.2e)",
                  fit.points, n, error);
    LogMessage(Info, "PolynomialSurface", message);

    coefficients = fit.coefficients;
    xExponents = ivector(n);
    yExponents = ivector(n);
    FillXExponents(xExponents, n);
    FillYExponents(yExponents, n);
    return true;
}

// Resetting the pointers to null keeps the destructor or a later call from freeing the arrays
// twice.
void PolynomialSurface::ClearFit() {
    coefficients.clear();
    if (xExponents != nullptr) {
        freeivector(xExponents);
        xExponents = nullptr;
    }
    if (yExponents != nullptr) {
        freeivector(yExponents);
        yExponents = nullptr;
    }
}

float PolynomialSurface::Evaluate(float x, float y) const {
    // The powers of this one point, up to the largest exponent of the terms.
    const int n = static_cast<int>(coefficients.size());
    int top = 0;
    for (int k = 1; k <= n; k++) {
        top = std::max(top, std::max(xExponents[k], yExponents[k]));
    }
    // Room for exponents 0 to 31 of both coordinates; a top of 32 needs 2 * 33 = 66 floats and
    // goes to the heap.
    float fixed[2 * 32];
    std::vector<float> more;
    float* powers = fixed;
    if (top >= 32) {
        more.resize(2 * static_cast<std::size_t>(top + 1));
        powers = more.data();
    }
    float* xPowers = powers;
    float* yPowers = powers + top + 1;
    for (int e = 0; e <= top; e++) {
        xPowers[e] = IntegerPower(x, e);
        yPowers[e] = IntegerPower(y, e);
    }
    float value;
    EvaluatePowers(xPowers, yPowers, 1, 1, &value);
    return value;
}

// Powers are stored in rows by exponent, stride floats apart: with stride 100, exponent 2 of point
// 5 is at index 205. Evaluate is the case of one point and stride 1.
void PolynomialSurface::EvaluatePowers(const float* xPowers, const float* yPowers,
                                       std::size_t stride, std::size_t count,
                                       float* values) const {
    // Term after term over all points: each point's sum sees the terms in
    // their order, (p * c_k) * q + sum in double, rounded to float.
    const double* c = coefficients.data();
    const int n = static_cast<int>(coefficients.size());
    for (std::size_t p = 0; p < count; p++) {
        values[p] = 0.0f;
    }
    for (int k = 1; k <= n; k++) {
        const float* xp = xPowers + static_cast<std::size_t>(xExponents[k]) * stride;
        const float* yp = yPowers + static_cast<std::size_t>(yExponents[k]) * stride;
        const double coefficient = c[k - 1];
        for (std::size_t p = 0; p < count; p++) {
            values[p] = static_cast<float>(static_cast<double>(xp[p]) * coefficient *
                                               static_cast<double>(yp[p]) +
                                           static_cast<double>(values[p]));
        }
    }
}

}  // namespace tablebuilder
