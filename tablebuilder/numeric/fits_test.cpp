// dpolybasis, dsvdfit and dpolyfit.
#include "fits.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "unitarrays.h"

namespace {

// A unit-offset copy of values, released with the object.
class Vector {
  public:
    explicit Vector(const std::vector<double>& values)
        : n_(static_cast<int>(values.size())), v_(dvector(n_)) {
        for (int i = 1; i <= n_; i++)
            v_[i] = values[i - 1];
    }
    ~Vector() { freedvector(v_); }
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    double* Get() { return v_; }
    double operator[](int i) const { return v_[i]; }
    int Size() const { return n_; }

  private:
    int n_;
    double* v_;
};

TEST(Dpolybasis, PowersByRepeatedMultiplication) {
    struct Case {
        double x;
        int nterms;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {2.0, 4, {1, 2, 4, 8}},
        {2.0, 1, {1}},
        {-0.5, 5, {1, -0.5, 0.25, -0.125, 0.0625}},
        {0.0, 3, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> values(c.nterms + 2, -99.0);
        dpolybasis(c.x, values.data(), c.nterms);
        EXPECT_EQ(values[0], -99.0);
        EXPECT_EQ(values[c.nterms + 1], -99.0);
        for (int j = 1; j <= c.nterms; j++)
            EXPECT_EQ(values[j], c.expected[j - 1]) << j;
    }
}

struct FitCase {
    const char* name;
    std::vector<double> x;
    std::vector<double> y;
    int nterms;
    std::vector<double> a;
    double chisq;
};

TEST(Dpolyfit, KnownFits) {
    const double tolerance = 1e-12;
    const FitCase cases[] = {
        {"exact line", {1, 2, 3}, {2, 4, 6}, 2, {0, 2}, 0},
        {"exact parabola", {0, 1, 2, 3}, {1, 3, 9, 19}, 3, {1, 0, 2}, 0},
        {"mean", {1, 2, 3, 4}, {1, 2, 2, 5}, 1, {2.5}, 9},
        {"interpolation", {1, 2}, {5, 7}, 2, {3, 2}, 0},
        {"interpolating cubic", {-1, 0, 1, 2}, {0, 1, 2, 9}, 4, {1, 0, 0, 1}, 0},
        // Rank deficient: the minimum-norm answer ybar/(1 + x0^2)*(1, x0).
        {"all x equal", {2, 2, 2}, {1, 2, 3}, 2, {0.4, 0.8}, 2},
        {"all y zero", {1, 2, 3, 4}, {0, 0, 0, 0}, 3, {0, 0, 0}, 0},
        // Least-squares line through (0,0), (1,1), (2,1), (3,3): a = (-0.1, 0.9),
        // residuals (0.1, 0.2, -0.7, 0.4).
        {"regression line", {0, 1, 2, 3}, {0, 1, 1, 3}, 2, {-0.1, 0.9}, 0.7},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Vector x(c.x);
        Vector y(c.y);
        double chisq = -1.0;
        double* a = dpolyfit(x.Get(), y.Get(), &chisq, x.Size(), c.nterms);
        ASSERT_NE(a, nullptr);
        for (int j = 1; j <= c.nterms; j++)
            EXPECT_NEAR(a[j], c.a[j - 1], tolerance) << "a" << j;
        EXPECT_NEAR(chisq, c.chisq, tolerance);
        // The data are left as they were.
        for (int i = 1; i <= x.Size(); i++) {
            EXPECT_EQ(x[i], c.x[i - 1]);
            EXPECT_EQ(y[i], c.y[i - 1]);
        }
        freedvector(a);
    }
}

TEST(Dpolyfit, RefusesFewerPointsThanTermsAndLeavesChisqAlone) {
    for (int nterms : {3, 4, 10}) {
        Vector x({1, 2});
        Vector y({5, 7});
        double chisq = 123.5;
        EXPECT_EQ(dpolyfit(x.Get(), y.Get(), &chisq, 2, nterms), nullptr);
        EXPECT_EQ(chisq, 123.5);
    }
}

TEST(Dsvdfit, WeightsScaleTheResidualsButNotAnExactFit) {
    // y = 1 + 2x exactly at four points; uneven weights change nothing in a,
    // and only the fifth point (off the line) contributes to chi-square.
    Vector x({0, 1, 2, 3, 4});
    Vector y({1, 3, 5, 7, 10});
    Vector sig({1e-6, 1e-6, 1e-6, 1e-6, 2.0});
    const int ndata = 5, nterms = 2;
    double* a = dvector(nterms);
    double** u = matrix(ndata, nterms);
    double** v = matrix(nterms, nterms);
    double* w = dvector(nterms);
    double chisq = -1.0;
    dsvdfit(x.Get(), y.Get(), sig.Get(), ndata, a, nterms, u, v, w, &chisq);
    // The tightly weighted points pin the line; the last residual is about 1/2.
    EXPECT_NEAR(a[1], 1.0, 1e-9);
    EXPECT_NEAR(a[2], 2.0, 1e-9);
    EXPECT_NEAR(chisq, 0.25, 1e-9);
    EXPECT_EQ(sig[5], 2.0);
    EXPECT_GT(w[1], 0.0);
    EXPECT_GT(w[2], 0.0);
    freedvector(w);
    freematrix(v);
    freematrix(u);
    freedvector(a);
}

TEST(Dsvdfit, UnderdeterminedFitGivesTheMinimumNormCoefficients) {
    // Two points, three terms: a = A^T (A A^T)^-1 y for A = [[1, 1, 1], [1, 2, 4]].
    // A A^T = [[3, 7], [7, 21]]; y = (3, 7) gives (A A^T)^-1 y = (1, 0) and
    // a = (1, 1, 1), while for instance (2, 0, 1) also fits exactly.
    Vector x({1, 2});
    Vector y({3, 7});
    Vector sig({1, 1});
    const int ndata = 2, nterms = 3;
    double* a = dvector(nterms);
    double** u = matrix(ndata, nterms);
    double** v = matrix(nterms, nterms);
    double* w = dvector(nterms);
    double chisq = -1.0;
    dsvdfit(x.Get(), y.Get(), sig.Get(), ndata, a, nterms, u, v, w, &chisq);
    EXPECT_NEAR(a[1], 1.0, 1e-13);
    EXPECT_NEAR(a[2], 1.0, 1e-13);
    EXPECT_NEAR(a[3], 1.0, 1e-13);
    EXPECT_NEAR(chisq, 0.0, 1e-24);
    int zeroed = 0;
    for (int j = 1; j <= nterms; j++)
        zeroed += w[j] == 0.0;
    EXPECT_EQ(zeroed, 1);
    freedvector(w);
    freematrix(v);
    freematrix(u);
    freedvector(a);
}

}  // namespace
