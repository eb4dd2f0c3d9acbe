// The surface fit that reuses each point's powers gives the same bits as the
// straightforward fit with one pow call per power.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numeric/instructionset.h"
#include "numeric/unitarrays.h"
#include "polynomialsurface.h"
#include "reference.h"
#include "surffit.h"
#include "surfaceterms.h"

using namespace tablebuilder;

namespace {

// Comparing bit patterns is stricter than ==, which takes -0.0 and 0.0 as equal, and it lets two
// NaNs match when their bits agree, where == would always fail.
std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

struct Points {
    std::vector<double> x, y, z;
    std::string what;
};

// Point sets of the kinds the calibration meets and some it should survive:
// a sampling grid of pixel positions, scattered points of either sign,
// repeated points (a singular normal matrix), points on one line, and
// coordinates whose largest value is 0.
Points RandomPoints(std::mt19937_64& random, int count) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Points p;
    // The kind is drawn once, so all points of a set share it and p.what describes the whole set.
    const int kind = std::uniform_int_distribution<int>(0, 4)(random);
    for (int m = 0; m < count; m++) {
        double x = 0.0;
        double y = 0.0;
        switch (kind) {
            case 0:
                // Rows of 13 points, 8 apart: point 14 has 14 % 13 = 1 and 14 / 13 = 1 and lies at
                // (8, 8).
                x = 8.0 * (m % 13);
                y = 8.0 * (m / 13);
                p.what = "grid";
                break;
            case 1:
                x = 500.0 * unit(random);
                y = 300.0 * unit(random);
                p.what = "scattered";
                break;
            case 2:
                // Only 3 x 2 = 6 different positions exist, so a fit with more than 6 terms has a
                // singular normal matrix however many points there are.
                x = 3.0 * (m % 3);
                y = 5.0 * (m % 2);
                p.what = "repeated";
                break;
            case 3:
                x = 2.0 * m;
                // With y equal to x, terms of the same degree have the same value at every point,
                // so the fit cannot tell them apart.
                y = x;
                p.what = "one line";
                break;
            default:
                // The first point has the largest x, a zero, which makes the driver use a scale of
                // 1 for x. The largest y is -1, so y is divided by a negative scale.
                x = -10.0 * (m % 7);
                y = -4.0 * (m % 5) - 1.0;
                p.what = "largest x is 0, all y negative";
                break;
        }
        p.x.push_back(x);
        p.y.push_back(y);
        p.z.push_back(100.0 * unit(random) + 0.01 * x * y);
    }
    return p;
}

TEST(FastSurfFit, SameBitsAsTheStraightforwardFit) {
    std::mt19937_64 random(20261220);
    for (int trial = 0; trial < 400; trial++) {
        const int n = std::uniform_int_distribution<int>(1, 28)(random);
        // At least as many points as terms, because the fit returns null for fewer; the null
        // checks below rely on this.
        const int count = n + std::uniform_int_distribution<int>(0, 60)(random);
        Points p = RandomPoints(random, count);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(count) + " points, " +
                     std::to_string(n) + " terms, " + p.what);
        // The two start values differ, so a fit that left its chisq unwritten would fail the
        // comparison.
        double expectedChisq = -1.0;
        double* expected =
            ReferenceSurfFit(p.x.data(), p.y.data(), p.z.data(), &expectedChisq, count, n);
        double chisq = -2.0;
        double* fitted = dsurffit(p.x.data(), p.y.data(), p.z.data(), &chisq, count, n);
        ASSERT_NE(expected, nullptr);
        ASSERT_NE(fitted, nullptr);
        for (int k = 1; k <= n; k++) {
            EXPECT_EQ(Bits(fitted[k]), Bits(expected[k])) << "coefficient " << k;
        }
        EXPECT_EQ(Bits(chisq), Bits(expectedChisq));
        // The fit allocates the coefficient array it returns, and the caller frees it.
        freedvector(expected);
        freedvector(fitted);
    }
}

// Many points, on a grid and scattered in turn: coordinates met again after
// many others, and more distinct ones than the fit keeps powers for.
TEST(FastSurfFit, SameBitsOverManyPointsOnAGridAndScattered) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x, y, z;
    for (int m = 0; m < 6000; m++) {
        // The kind changes every 500 points: 0 to 499 lie on the grid, 500 to 999 are scattered,
        // and from 1000 the grid goes on with coordinates seen before.
        const bool grid = (m / 500) % 2 == 0;
        x.push_back(grid ? 8.0 * (m % 160) : 1279.0 * unit(random));
        y.push_back(grid ? 8.0 * ((m / 160) % 128) : 1023.0 * unit(random));
        z.push_back(-200.0 + 0.3 * x.back() + 1e-4 * y.back() * y.back() + unit(random));
    }
    // 3 terms make a plane and 21 a full surface of degree 5.
    for (int n : {3, 21}) {
        double expectedChisq = 0.0;
        double* expected = ReferenceSurfFit(x.data(), y.data(), z.data(), &expectedChisq, 6000, n);
        double chisq = 0.0;
        double* fitted = dsurffit(x.data(), y.data(), z.data(), &chisq, 6000, n);
        for (int k = 1; k <= n; k++) {
            EXPECT_EQ(Bits(fitted[k]), Bits(expected[k])) << n << " terms, coefficient " << k;
        }
        EXPECT_EQ(Bits(chisq), Bits(expectedChisq)) << n << " terms";
        freedvector(expected);
        freedvector(fitted);
    }
}

// The two loops over the points alone, on point sets that the fit itself need
// not survive: counts around the vector width and the block of points, one
// point more than terms, one point repeated, signed zeros, coordinates and
// values that are not finite, and more distinct coordinates than the powers
// kept.  Every element of the normal equations and the residual sum must have
// the straightforward loops' bits.
TEST(FastSurfFit, PointLoopsGiveTheStraightforwardBits) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Set {
        const char* what;
        int count;
        int kind;
    };
    // Each entry gives a name for the trace, the number of points and the kind that the switch
    // below applies; kind 0 keeps the plain grid.
    const Set sets[] = {
        {"one point", 1, 0},           {"seven points", 7, 0},
        {"eight points", 8, 0},        {"nine points", 9, 0},
        {"seventeen points", 17, 0},   {"22 points", 22, 0},
        {"255 points", 255, 0},        {"256 points", 256, 0},
        {"257 points", 257, 0},        {"one point repeated", 40, 1},
        {"signed zeros", 33, 2},       {"values not finite", 50, 3},
        {"coordinates not finite", 45, 4}, {"scattered", 1500, 5},
    };
    std::mt19937_64 random(21);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Set& set : sets) {
        std::vector<double> x, y, z;
        for (int m = 0; m < set.count; m++) {
            double px = 8.0 * (m % 11);
            double py = 8.0 * (m / 11);
            double pz = 50.0 * unit(random);
            switch (set.kind) {
                case 1:
                    px = 3.5;
                    py = -2.0;
                    break;
                case 2:
                    // x runs through -0.0, 0.0 and -1.0 while y alternates between -0.0 and 2.0,
                    // so after six points each x has met each y. A zero with the wrong sign would
                    // show in the bits of odd powers.
                    px = m % 3 == 0 ? -0.0 : (m % 3 == 1 ? 0.0 : -1.0);
                    py = m % 2 == 0 ? -0.0 : 2.0;
                    break;
                case 3:
                    // The square of 1e300 overflows to infinity. Where m % 5 is 3, the sign
                    // follows the parity of m: point 3 gets +inf and point 8 gets -inf, so sums
                    // can also turn into NaN.
                    pz = m % 5 == 1 ? 1e300 : (m % 5 == 3 ? (m % 2 ? inf : -inf) : pz);
                    break;
                case 4:
                    // Single bad coordinates sit among ordinary ones. 1e200 is finite itself, but
                    // its square overflows, even after division by the scale of 80.
                    px = m == 10 ? inf : (m == 20 ? 1e200 : px);
                    py = m == 30 ? -inf : py;
                    break;
                case 5:
                    px = 1279.0 * unit(random);
                    py = 1023.0 * unit(random);
                    break;
                default:
                    break;
            }
            x.push_back(px);
            y.push_back(py);
            z.push_back(pz);
        }
        // 2 and 4 terms stop partway through a degree; the other counts complete one, up to degree
        // 8 with 45 terms. Many sets have fewer points than terms, which is allowed here because
        // nothing is solved.
        for (int n : {1, 2, 3, 4, 10, 15, 21, 28, 45}) {
            SCOPED_TRACE(std::string(set.what) + ", " + std::to_string(n) + " terms");
            int* px = ivector(n);
            int* py = ivector(n);
            FillXExponents(px, n);
            FillYExponents(py, n);
            // The scales are given directly, as the loops are called without the driver that would
            // derive them. The negative sy makes scaled y values change sign, zeros included.
            const double sx = set.kind == 2 ? 1.0 : 80.0;
            const double sy = -24.0;
            double** expectedA = matrix(n, n);
            double* expectedB = dvector(n);
            ReferenceNormalEquations(x.data(), y.data(), z.data(), set.count, sx, sy, px, py, n,
                                     expectedA, expectedB);
            double* c = dvector(n);
            for (int k = 1; k <= n; k++) {
                // Made-up coefficients serve for the residuals. They shrink with the cube of k, at
                // most 1/2 for the first and 1/28 for the third, to temper the growth of the high
                // powers.
                c[k] = unit(random) / (1.0 + k * k * k);
            }
            const double expectedSum = ReferenceSquaredResiduals(x.data(), y.data(), z.data(),
                                                                 set.count, c, px, py, n);
            // Every instruction set that this processor runs.
            for (int bits : {128, 256, 512}) {
                // A width that the processor cannot run comes back as another number; skipping it
                // avoids testing a narrower set of loops under the wrong name.
                if (instructionset::UsableRegisterBits(bits) != bits) {
                    continue;
                }
                SCOPED_TRACE(std::to_string(bits) + "-bit registers");
                const SurfaceSums& sums = FastSurfaceSums(bits);
                double** a = matrix(n, n);
                double* b = dvector(n);
                sums.normalEquations(x.data(), y.data(), z.data(), set.count, sx, sy, px, py, n,
                                     a, b);
                // Differences are counted and reported once, since 45 terms already give 45 * 45 +
                // 45 = 2070 elements to compare.
                int wrong = 0;
                for (int e = 1; e <= n; e++) {
                    for (int j = 1; j <= n; j++) {
                        wrong += Bits(a[e][j]) != Bits(expectedA[e][j]);
                    }
                    wrong += Bits(b[e]) != Bits(expectedB[e]);
                }
                EXPECT_EQ(wrong, 0) << "elements of the normal equations differ";
                EXPECT_EQ(Bits(sums.squaredResiduals(x.data(), y.data(), z.data(), set.count, c,
                                                     px, py, n)),
                          Bits(expectedSum));
                freedvector(b);
                freematrix(a);
            }
            freedvector(c);
            freedvector(expectedB);
            freematrix(expectedA);
            freeivector(px);
            freeivector(py);
        }
    }
}

// Covers both reasons for refusal: too few points (3 for 4 terms, 0 for 1) and fewer than one term
// (0 and -1). The refusal comes before anything is written, so chisq must keep its 12.5.
TEST(FastSurfFit, RefusesLikeTheStraightforwardFit) {
    std::vector<double> x{1, 2, 3}, y{4, 5, 7}, z{1, 1, 2};
    const struct {
        int count;
        int n;
    } cases[] = {{3, 4}, {0, 1}, {3, 0}, {2, -1}};
    for (const auto& c : cases) {
        double chisq = 12.5;
        EXPECT_EQ(dsurffit(x.data(), y.data(), z.data(), &chisq, c.count, c.n), nullptr)
            << c.count << " points, " << c.n << " terms";
        EXPECT_EQ(chisq, 12.5);
        EXPECT_EQ(ReferenceSurfFit(x.data(), y.data(), z.data(), &chisq, c.count, c.n), nullptr);
    }
}

}  // namespace
