// Scattered samples of one quantity over the image and the bivariate polynomial
// fitted to them.
#ifndef CALIB_TABLEBUILDER_POLYNOMIALSURFACE_H
#define CALIB_TABLEBUILDER_POLYNOMIALSURFACE_H

#include <cstddef>
#include <vector>

namespace tablebuilder {

// A form of the surface fit, with dsurffit's contract (below): the fast form
// dsurffit itself, or the straightforward one of tablebuilder/reference/.
using SurfaceFitForm = double* (*)(double* x, double* y, double* z, double* chisq, int count,
                                   int n);

struct SurfacePoint {
    float x;
    float y;
    float value;
};

// A fit worked out apart from its surface, to be taken by it later.
struct SurfaceFit {
    int terms = 0;                     // n
    int points = 0;                    // points it was fitted to
    bool solved = false;               // false: refused (too few points, n < 1)
    double error = 0.0;                // sum of squared residuals, when solved
    std::vector<double> coefficients;  // of terms 1..n, when solved
};

class PolynomialSurface {
  public:
    PolynomialSurface();
    ~PolynomialSurface();
    PolynomialSurface(const PolynomialSurface&) = delete;
    PolynomialSurface& operator=(const PolynomialSurface&) = delete;

    void AddPoint(SurfacePoint point);
    void ClearPoints();
    int PointCount() const;

    // Fits the first n terms of the term order to the points.  On success the
    // surface holds n coefficients and error the sum of squared residuals; on
    // refusal (fewer points than terms, or n < 1) it holds none, error is not
    // written and nothing is logged.  Fit uses dsurffit; the second form uses
    // the given form of the fit (the reference build passes the
    // straightforward one).  The first is defined with dsurffit (surffit.cpp).
    bool Fit(int n, double& error);
    bool Fit(int n, double& error, SurfaceFitForm form);

    // Fit in two steps.  Solve works out the fit of n terms to the points with
    // the given form and changes nothing: it may run on any thread while the
    // points stay as they are.  Adopt then does on the surface what Fit does
    // with that result (it replaces the earlier fit, logs, and writes error when
    // solved); Adopt of Solve gives what Fit gives.
    SurfaceFit Solve(int n, SurfaceFitForm form) const;
    bool Adopt(const SurfaceFit& fit, double& error);

    // Value at (x, y) in single precision; 0 when the surface holds no fit.
    float Evaluate(float x, float y) const;
    // Evaluate at count points at once, given the powers of their coordinates:
    // xPowers[e * stride + p] = IntegerPower(x of point p, e) for every x
    // exponent e of the terms, yPowers likewise; values[p] receives the value
    // at point p, with the very bits that Evaluate gives.
    void EvaluatePowers(const float* xPowers, const float* yPowers, std::size_t stride,
                        std::size_t count, float* values) const;

    const std::vector<double>& Coefficients() const { return coefficients; }
    const int* XExponents() const { return xExponents; }  // [1..n], or null
    const int* YExponents() const { return yExponents; }  // [1..n], or null
    const std::vector<SurfacePoint>& Points() const { return points; }

  private:
    void ClearFit();  // no coefficients, no exponent tables

    int* xExponents;
    int* yExponents;
    std::vector<double> coefficients;
    std::vector<SurfacePoint> points;
};

// What Solve works out for points (x[i], y[i], values[i]), i = 0..count-1,
// given as doubles: the surface's points, widened.
SurfaceFit SolveSurface(double* x, double* y, double* values, int count, int n,
                        SurfaceFitForm form);

// Least-squares fit of n terms to count points (x[i], y[i], z[i]), indexed from
// 0.  Returns a new dvector c[1..n] of the coefficients for the unscaled
// coordinates and writes the sum of squared residuals to chisq; returns null,
// allocating nothing and leaving chisq alone, when count < n or n < 1.  A scale
// factor (the largest x, or the largest y) of exactly 0 is taken as 1.
double* dsurffit(double* x, double* y, double* z, double* chisq, int count, int n);

}  // namespace tablebuilder

#endif
