#include "polynomialsurface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "eventlog.h"
#include "logcapture.h"
#include "numeric/unitarrays.h"
#include "surfaceterms.h"

using namespace tablebuilder;

namespace {

using logcapture::Entry;
std::vector<Entry>& logged = logcapture::Entries();

class SurfaceTest : public ::testing::Test {
  protected:
    void SetUp() override { logcapture::Start(); }
    void TearDown() override { SetLogCallback(nullptr); }
};

// A polynomial in the term order: coefficient k-1 belongs to term k.
struct Polynomial {
    std::vector<double> coefficients;
};

// Exponents of term k (1-based) of the term order, from its degree and position.
void TermExponents(int k, int& xe, int& ye) {
    int degree = 0;
    while ((degree + 1) * (degree + 2) / 2 < k) {
        degree++;
    }
    int position = k - 1 - degree * (degree + 1) / 2;
    xe = degree - position;
    ye = position;
}

double ValueOf(const Polynomial& polynomial, double x, double y) {
    double sum = 0.0;
    for (size_t k = 1; k <= polynomial.coefficients.size(); k++) {
        int xe;
        int ye;
        TermExponents(static_cast<int>(k), xe, ye);
        sum += polynomial.coefficients[k - 1] * std::pow(x, xe) * std::pow(y, ye);
    }
    return sum;
}

// Samples of the polynomial on a grid of integer positions.  With the small
// dyadic coefficients used below every value is exact in single precision.
void AddGrid(PolynomialSurface& surface, const Polynomial& polynomial, int columns, int rows,
             int step) {
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < columns; c++) {
            double x = c * step;
            double y = r * step;
            double value = ValueOf(polynomial, x, y);
            ASSERT_EQ(static_cast<double>(static_cast<float>(value)), value);
            surface.AddPoint(
                {static_cast<float>(x), static_cast<float>(y), static_cast<float>(value)});
        }
    }
}

std::string FitMessage(int points, int terms, double error) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Fit %d points to surface with %d coefficients (rms deviation chisq=%7.2e)",
                  points, terms, error);
    return text;
}

const float probes[][2] = {{0.0f, 0.0f},   {1.0f, 0.0f},     {0.0f, 1.0f}, {3.5f, -2.0f},
                           {-7.0f, 11.0f}, {639.0f, 479.0f}, {1e-3f, 2e3f}};

TEST_F(SurfaceTest, NewSurfaceHoldsNothingAndEvaluatesToZero) {
    PolynomialSurface surface;
    EXPECT_EQ(surface.PointCount(), 0);
    EXPECT_TRUE(surface.Coefficients().empty());
    EXPECT_EQ(surface.XExponents(), nullptr);
    EXPECT_EQ(surface.YExponents(), nullptr);
    for (const auto& p : probes) {
        EXPECT_EQ(surface.Evaluate(p[0], p[1]), 0.0f);
    }
}

TEST_F(SurfaceTest, ExponentTablesFollowTheTermOrder) {
    // Terms 1, x, y, x^2, xy, y^2, x^3, x^2y, xy^2, y^3.
    const int xTable[] = {0, 1, 0, 2, 1, 0, 3, 2, 1, 0};
    const int yTable[] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};
    PolynomialSurface surface;
    AddGrid(surface, Polynomial{{1.0, 0.5, 0.25}}, 8, 8, 1);
    for (int n = 1; n <= 10; n++) {
        double error = 0.0;
        ASSERT_TRUE(surface.Fit(n, error)) << n;
        ASSERT_EQ(surface.Coefficients().size(), static_cast<size_t>(n));
        for (int k = 1; k <= n; k++) {
            EXPECT_EQ(surface.XExponents()[k], xTable[k - 1]) << "n " << n << " term " << k;
            EXPECT_EQ(surface.YExponents()[k], yTable[k - 1]) << "n " << n << " term " << k;
        }
    }
    // Further degrees, up to the complete septic, by the degree rule.
    for (int n : {11, 15, 16, 21, 28, 36}) {
        double error = 0.0;
        ASSERT_TRUE(surface.Fit(n, error)) << n;
        for (int k = 1; k <= n; k++) {
            int xe;
            int ye;
            TermExponents(k, xe, ye);
            EXPECT_EQ(surface.XExponents()[k], xe) << "n " << n << " term " << k;
            EXPECT_EQ(surface.YExponents()[k], ye) << "n " << n << " term " << k;
        }
    }
}

TEST_F(SurfaceTest, RecoversExactPolynomialsInTermOrder) {
    const Polynomial cases[] = {
        {{2.5, 0.25, -1.5}},                       // plane
        {{-3.0, 0.5, 0.75, 0.125}},                // 1, x, y, x^2
        {{1.0, -0.5, 2.0, 0.0625, -0.125, 0.25}},  // complete quadratic
        {{4.0, 1.0, -2.0, 0.5, 0.25, -0.5, 0.03125, -0.0625, 0.015625, 0.0078125}},  // cubic
    };
    for (const Polynomial& polynomial : cases) {
        const int n = static_cast<int>(polynomial.coefficients.size());
        SCOPED_TRACE("terms " + std::to_string(n));
        PolynomialSurface surface;
        AddGrid(surface, polynomial, 9, 7, 2);
        logged.clear();
        double error = -1.0;
        ASSERT_TRUE(surface.Fit(n, error));

        EXPECT_GE(error, 0.0);
        EXPECT_LT(error, 1e-16);
        ASSERT_EQ(surface.Coefficients().size(), static_cast<size_t>(n));
        for (int k = 0; k < n; k++) {
            EXPECT_NEAR(surface.Coefficients()[k], polynomial.coefficients[k], 1e-10)
                << "term " << k + 1;
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, Info);
        EXPECT_EQ(logged[0].source, "PolynomialSurface");
        EXPECT_EQ(logged[0].message, FitMessage(63, n, error));

        // The constant term alone at the origin, where x^0 and y^0 are exactly 1.
        EXPECT_EQ(surface.Evaluate(0.0f, 0.0f), static_cast<float>(surface.Coefficients()[0]));
        const float positions[][2] = {{1.0f, 1.0f}, {5.5f, 3.25f}, {16.0f, 12.0f}, {9.0f, 0.5f}};
        for (const auto& p : positions) {
            double expected = ValueOf(polynomial, p[0], p[1]);
            EXPECT_NEAR(surface.Evaluate(p[0], p[1]), expected, 1e-5 * (1.0 + std::fabs(expected)))
                << p[0] << ", " << p[1];
        }
    }
}

TEST_F(SurfaceTest, OneTermFitsTheMeanAndReportsTheSumOfSquares) {
    PolynomialSurface surface;
    surface.AddPoint({10.0f, 20.0f, 1.0f});
    surface.AddPoint({30.0f, 5.0f, 5.0f});
    double error = -1.0;
    ASSERT_TRUE(surface.Fit(1, error));
    ASSERT_EQ(surface.Coefficients().size(), 1u);
    EXPECT_DOUBLE_EQ(surface.Coefficients()[0], 3.0);
    EXPECT_DOUBLE_EQ(error, 8.0);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message,
              "Fit 2 points to surface with 1 coefficients (rms deviation chisq=8.00e+00)");
    for (const auto& p : probes) {
        EXPECT_EQ(surface.Evaluate(p[0], p[1]), 3.0f);
    }
}

TEST_F(SurfaceTest, RefusedFitLeavesErrorAloneLogsNothingAndKeepsThePoints) {
    struct Case {
        int points;
        int terms;
    };
    const Case cases[] = {{0, 1}, {2, 3}, {5, 6}, {9, 10}, {4, 0}, {4, -3}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.points) + " points, " + std::to_string(c.terms) + " terms");
        PolynomialSurface surface;
        for (int m = 0; m < c.points; m++) {
            surface.AddPoint({1.0f + m, 2.0f + m * m, 0.5f * m});
        }
        double error = 0.0;
        if (c.points > 0) {
            ASSERT_TRUE(surface.Fit(1, error));  // a fit that the refusal must discard
        }
        const std::vector<SurfacePoint> before = surface.Points();
        logged.clear();
        error = -42.5;
        EXPECT_FALSE(surface.Fit(c.terms, error));
        EXPECT_EQ(error, -42.5);
        EXPECT_TRUE(logged.empty());
        EXPECT_TRUE(surface.Coefficients().empty());
        EXPECT_EQ(surface.XExponents(), nullptr);
        EXPECT_EQ(surface.YExponents(), nullptr);
        ASSERT_EQ(surface.PointCount(), c.points);
        for (int m = 0; m < c.points; m++) {
            EXPECT_EQ(surface.Points()[m].x, before[m].x);
            EXPECT_EQ(surface.Points()[m].y, before[m].y);
            EXPECT_EQ(surface.Points()[m].value, before[m].value);
        }
        for (const auto& p : probes) {
            EXPECT_EQ(surface.Evaluate(p[0], p[1]), 0.0f);
        }
    }
}

TEST_F(SurfaceTest, SurfaceFitRoutineReturnsUnitOffsetCoefficientsOrNothing) {
    double x[] = {10.0, 30.0};
    double y[] = {20.0, 5.0};
    double z[] = {1.0, 5.0};
    double chisq = -1.0;
    double* c = dsurffit(x, y, z, &chisq, 2, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_DOUBLE_EQ(c[1], 3.0);
    EXPECT_DOUBLE_EQ(chisq, 8.0);
    freedvector(c);

    for (int n : {3, 0, -1}) {
        chisq = -7.0;
        EXPECT_EQ(dsurffit(x, y, z, &chisq, 2, n), nullptr) << n;
        EXPECT_EQ(chisq, -7.0);
    }
    EXPECT_TRUE(logged.empty());  // the free routine never logs
}

TEST_F(SurfaceTest, AsManyPointsAsTermsReproduceTheirValues) {
    struct Case {
        int terms;
        std::vector<SurfacePoint> points;
    };
    const Case cases[] = {
        {1, {{4.0f, 9.0f, -2.5f}}},
        {3, {{1.0f, 2.0f, 3.0f}, {7.0f, 1.0f, -1.0f}, {3.0f, 8.0f, 10.0f}}},
        {6,
         {{1.0f, 2.0f, 3.0f},
          {7.0f, 1.0f, -1.0f},
          {3.0f, 8.0f, 10.0f},
          {5.0f, 5.0f, 2.0f},
          {9.0f, 6.0f, 4.5f},
          {2.0f, 9.0f, 0.25f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("terms " + std::to_string(c.terms));
        PolynomialSurface surface;
        for (const SurfacePoint& p : c.points) {
            surface.AddPoint(p);
        }
        double error = -1.0;
        ASSERT_TRUE(surface.Fit(c.terms, error));
        EXPECT_LT(error, 1e-16);
        for (const SurfacePoint& p : c.points) {
            EXPECT_NEAR(surface.Evaluate(p.x, p.y), p.value, 1e-4);
        }
    }
}

// A rank-deficient system is solved in the least norm of the coefficients of
// the scaled coordinates x/sx and y/sy, sx and sy being the largest x and y.
TEST_F(SurfaceTest, SingularNormalMatricesGiveTheMinimumNormFit) {
    struct Case {
        const char* what;
        std::vector<SurfacePoint> points;
        std::vector<double> coefficients;
    };
    const Case cases[] = {
        // Scaled, every point is (1, 1): the value 7 splits evenly over the
        // three terms, c = 7/3 for the scaled coordinates.
        {"one point repeated",
         {{3.0f, 4.0f, 7.0f}, {3.0f, 4.0f, 7.0f}, {3.0f, 4.0f, 7.0f}, {3.0f, 4.0f, 7.0f}},
         {7.0 / 3.0, 7.0 / 9.0, 7.0 / 12.0}},
        // value = 10 + x on the line y = x + 1, all coordinates negative: the
        // scale factors are the least negative ones, sx = -2 and sy = -1, so
        // u = x/-2, v = -y and v - 2u + 1 = 0.  The least-norm scaled solution
        // of 10 - 2u is (10, -2, 0) - 7/3 (1, -2, 1) = (23/3, 8/3, -7/3).
        {"negative points on a line",
         {{-2.0f, -1.0f, 8.0f}, {-3.0f, -2.0f, 7.0f}, {-5.0f, -4.0f, 5.0f}},
         {23.0 / 3.0, (8.0 / 3.0) / -2.0, (-7.0 / 3.0) / -1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolynomialSurface surface;
        for (const SurfacePoint& p : c.points) {
            surface.AddPoint(p);
        }
        double error = -1.0;
        ASSERT_TRUE(surface.Fit(3, error));
        EXPECT_LT(error, 1e-20);
        ASSERT_EQ(surface.Coefficients().size(), 3u);
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(surface.Coefficients()[k], c.coefficients[k], 1e-12) << "term " << k + 1;
        }
        for (const SurfacePoint& p : c.points) {
            EXPECT_NEAR(surface.Evaluate(p.x, p.y), p.value, 1e-5);
        }
    }
}

TEST_F(SurfaceTest, NegativeCoordinatesAreScaledBySignedMaxima) {
    // A plane over negative x: exact recovery needs the signs of the scale
    // factors undone correctly.
    const Polynomial plane{{2.0, 0.5, -1.25}};
    PolynomialSurface surface;
    for (int x = -20; x <= -5; x += 3) {
        for (int y = 1; y <= 9; y += 2) {
            surface.AddPoint({static_cast<float>(x), static_cast<float>(y),
                              static_cast<float>(ValueOf(plane, x, y))});
        }
    }
    double error = -1.0;
    ASSERT_TRUE(surface.Fit(3, error));
    EXPECT_LT(error, 1e-20);
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(surface.Coefficients()[k], plane.coefficients[k], 1e-12);
    }
}

TEST_F(SurfaceTest, LargestCoordinateOfZeroLeavesThatDirectionUnscaled) {
    // Dividing by a largest coordinate of 0 would fill the normal matrix with
    // infinities and NaNs, on which the decomposition cannot converge.
    struct Case {
        const char* what;
        std::vector<float> xs;
        std::vector<float> ys;
        Polynomial plane;
        std::vector<double> coefficients;
    };
    const Case cases[] = {
        {"x at most 0",
         {0.0f, -1.0f, -2.0f, -3.0f},
         {1.0f, 2.0f, 3.0f},
         {{2.0, 0.5, -1.5}},
         {2.0, 0.5, -1.5}},
        // Every y is 0: the y term has nothing to fit and the least-norm
        // solution leaves it 0.
        {"y all 0", {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, {0.0f}, {{4.0, 2.0, 0.0}}, {4.0, 2.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolynomialSurface surface;
        for (float x : c.xs) {
            for (float y : c.ys) {
                surface.AddPoint({x, y, static_cast<float>(ValueOf(c.plane, x, y))});
            }
        }
        double error = -1.0;
        ASSERT_TRUE(surface.Fit(3, error));
        EXPECT_LT(error, 1e-20);
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(surface.Coefficients()[k], c.coefficients[k], 1e-12) << "term " << k + 1;
        }
        EXPECT_NEAR(surface.Evaluate(-4.0f, 7.0f), ValueOf(c.plane, -4.0, 7.0), 1e-5);
    }
}

TEST_F(SurfaceTest, RunningSumIsRoundedToSinglePrecisionAfterEveryTerm) {
    // value = 1e8 + x/1000, exact in single precision at x = 0 and 8000.
    PolynomialSurface surface;
    surface.AddPoint({0.0f, 1.0f, 1e8f});
    surface.AddPoint({8000.0f, 1.0f, 100000008.0f});
    double error = -1.0;
    ASSERT_TRUE(surface.Fit(2, error));
    const std::vector<double>& c = surface.Coefficients();
    ASSERT_EQ(c.size(), 2u);
    // At x = 1000 the x term adds 1, which a double sum would keep ...
    const double doubleSum = c[0] + c[1] * 1000.0;
    ASSERT_NEAR(doubleSum, 100000001.0, 1e-3);
    // ... but 1e8 + 1 rounds back to 1e8 in single precision.
    EXPECT_EQ(surface.Evaluate(1000.0f, 1.0f), 1e8f);
}

TEST_F(SurfaceTest, IntegerPowersAreTakenByRepeatedSquaring) {
    // At 1.005 the fourth power by squaring, (x*x)*(x*x), differs in single
    // precision from ((x*x)*x)*x.
    const volatile float base = 1.005f;
    const float square = base * base;
    const float bySquaring = square * square;
    const float cube = square * base;
    ASSERT_NE(bySquaring, cube * base);

    struct Case {
        const char* what;
        int terms;  // the fourth power is the last term
        bool powerOfX;
    };
    const Case cases[] = {{"x^4", 11, true}, {"y^4", 15, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolynomialSurface surface;
        for (int i = 0; i <= 10; i++) {
            for (int j = 0; j <= 10; j++) {
                float t = static_cast<float>(c.powerOfX ? i : j);
                surface.AddPoint({static_cast<float>(i), static_cast<float>(j), t * t * t * t});
            }
        }
        double error = -1.0;
        ASSERT_TRUE(surface.Fit(c.terms, error));
        ASSERT_NEAR(surface.Coefficients().back(), 1.0, 1e-9);
        float value = c.powerOfX ? surface.Evaluate(base, 0.5f) : surface.Evaluate(0.5f, base);
        EXPECT_EQ(value, bySquaring);
    }
}

TEST_F(SurfaceTest, RefitReplacesTheFitAndReusesThePoints) {
    const Polynomial quadratic{{1.0, -0.5, 2.0, 0.0625, -0.125, 0.25}};
    PolynomialSurface surface;
    AddGrid(surface, quadratic, 9, 7, 2);

    double error = -1.0;
    ASSERT_TRUE(surface.Fit(6, error));
    const std::vector<double> first = surface.Coefficients();

    // A plane cannot follow the quadratic: a real residual, and three terms.
    ASSERT_TRUE(surface.Fit(3, error));
    EXPECT_GT(error, 1.0);
    ASSERT_EQ(surface.Coefficients().size(), 3u);
    EXPECT_EQ(surface.XExponents()[3], 0);
    EXPECT_EQ(surface.YExponents()[3], 1);
    EXPECT_EQ(surface.PointCount(), 63);

    // Fitting again with six terms gives exactly the first result.
    ASSERT_TRUE(surface.Fit(6, error));
    ASSERT_EQ(surface.Coefficients(), first);

    // The points are independent of the fit, both ways.
    std::vector<float> values;
    for (const auto& p : probes) {
        values.push_back(surface.Evaluate(p[0], p[1]));
    }
    surface.ClearPoints();
    EXPECT_EQ(surface.PointCount(), 0);
    surface.AddPoint({1.0f, 1.0f, 100.0f});
    EXPECT_EQ(surface.PointCount(), 1);
    EXPECT_EQ(surface.Coefficients(), first);
    for (size_t i = 0; i < std::size(probes); i++) {
        EXPECT_EQ(surface.Evaluate(probes[i][0], probes[i][1]), values[i]);
    }
    ASSERT_TRUE(surface.Fit(1, error));
    EXPECT_EQ(surface.Coefficients(), std::vector<double>{100.0});
    EXPECT_EQ(error, 0.0);
}


TEST_F(SurfaceTest, EvaluatingManyPointsFromTheirPowersGivesEvaluatesBits) {
    // Scattered points, every term count up to six degrees, and a point count
    // that no vector width divides; the power rows are longer than the points.
    std::vector<SurfacePoint> points;
    for (int i = 0; i < 37; i++) {
        const float x = 3.0f + 17.25f * static_cast<float>(i % 11) + 0.1f * static_cast<float>(i);
        const float y = 1.5f + 9.75f * static_cast<float>(i % 7);
        points.push_back({x, y, std::sin(0.01f * x) * 40.0f + 0.02f * x * y - y});
    }
    constexpr std::size_t kStride = 41;
    constexpr int kTop = 6;
    std::vector<float> xPowers((kTop + 1) * kStride), yPowers(xPowers.size());
    for (int e = 0; e <= kTop; e++) {
        for (std::size_t p = 0; p < points.size(); p++) {
            xPowers[e * kStride + p] = IntegerPower(points[p].x, e);
            yPowers[e * kStride + p] = IntegerPower(points[p].y, e);
        }
    }
    for (int terms : {1, 2, 3, 6, 10, 15, 21, 28}) {
        PolynomialSurface surface;
        for (const SurfacePoint& p : points)
            surface.AddPoint(p);
        double error = 0.0;
        ASSERT_TRUE(surface.Fit(terms, error)) << terms;
        std::vector<float> values(points.size(), -1.0f);
        surface.EvaluatePowers(xPowers.data(), yPowers.data(), kStride, points.size(),
                               values.data());
        for (std::size_t p = 0; p < points.size(); p++) {
            const float one = surface.Evaluate(points[p].x, points[p].y);
            EXPECT_EQ(std::memcmp(&values[p], &one, sizeof one), 0)
                << terms << " terms, point " << p << ": " << values[p] << " against " << one;
        }
    }
    // A surface without a fit gives 0 everywhere.
    PolynomialSurface empty;
    std::vector<float> values(points.size(), -1.0f);
    empty.EvaluatePowers(xPowers.data(), yPowers.data(), kStride, points.size(), values.data());
    for (float v : values)
        EXPECT_EQ(v, 0.0f);
}

}  // namespace
