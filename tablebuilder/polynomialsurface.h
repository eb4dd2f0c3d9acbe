// Scattered samples of one quantity over the image and the bivariate polynomial
// fitted to them.
#ifndef CALIB_TABLEBUILDER_POLYNOMIALSURFACE_H
#define CALIB_TABLEBUILDER_POLYNOMIALSURFACE_H

#include <vector>

// A form of the surface fit, with dsurffit's contract (below): the fast form
// dsurffit itself, or the straightforward one of tablebuilder/reference/.
using SurfaceFitForm = double* (*)(double* x, double* y, double* z, double* chisq, int count,
                                   int n);

struct SurfacePoint {
    float x;
    float y;
    float value;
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

    // Value at (x, y) in single precision; 0 when the surface holds no fit.
    float Evaluate(float x, float y) const;

    const std::vector<double>& Coefficients() const { return coefficients; }
    const int* XExponents() const { return xExponents; }  // [1..n], or null
    const int* YExponents() const { return yExponents; }  // [1..n], or null
    const std::vector<SurfacePoint>& Points() const { return points; }

  private:
    int* xExponents;
    int* yExponents;
    std::vector<double> coefficients;
    std::vector<SurfacePoint> points;
};

// Least-squares fit of n terms to count points (x[i], y[i], z[i]), indexed from
// 0.  Returns a new dvector c[1..n] of the coefficients for the unscaled
// coordinates and writes the sum of squared residuals to chisq; returns null,
// allocating nothing and leaving chisq alone, when count < n or n < 1.  A scale
// factor (the largest x, or the largest y) of exactly 0 is taken as 1.
double* dsurffit(double* x, double* y, double* z, double* chisq, int count, int n);

#endif
