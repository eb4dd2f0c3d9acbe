// Every instantiation of the polynomial fit gives the bits of dpolyfit: the
// unit-offset routines with explicit weights (dsvdfit), the workspace form
// with its fixed and run-time sizes (dpolyfitws), and the side-by-side fits
// with two, four and eight lanes to a register (as far as the processor has
// them), one register or two in flight, whether the lanes stay together, part
// in the reduction or part in the diagonalisation.
#include "polyfitbatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fits.h"
#include "polyfitws.h"
#include "unitarrays.h"

namespace {

std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One fit's points as the pixel loop holds them: single-precision phases and
// heights, the phases scaled when read.
struct Points {
    std::vector<float> x;
    std::vector<float> y;
};

// The coefficients and chi-square of one fit.
struct Fit {
    std::vector<double> a;  // [1..nterms]
    double chisq = kNaN;
};

std::vector<double> Widened(const std::vector<float>& values, double scale) {
    std::vector<double> out(values.size() + 1, 0.0);
    for (std::size_t i = 0; i < values.size(); i++)
        out[i + 1] = static_cast<double>(values[i]) * scale;
    return out;
}

Fit ByDpolyfit(const Points& p, int nterms, double scale) {
    std::vector<double> x = Widened(p.x, scale);
    std::vector<double> y = Widened(p.y, 1.0);
    Fit fit;
    double* a = dpolyfit(x.data(), y.data(), &fit.chisq, static_cast<int>(p.x.size()), nterms);
    EXPECT_NE(a, nullptr);
    fit.a.assign(a, a + nterms + 1);
    freedvector(a);
    return fit;
}

// dsvdfit with explicit unit weights, or dpolyfitws, over the same points.
Fit ByUnitOffsetForm(const Points& p, int nterms, double scale, bool workspace) {
    const int ndata = static_cast<int>(p.x.size());
    std::vector<double> x = Widened(p.x, scale);
    std::vector<double> y = Widened(p.y, 1.0);
    Fit fit;
    fit.a.assign(nterms + 1, 0.0);
    if (workspace) {
        PolyFitWorkspace ws(ndata, nterms);
        EXPECT_TRUE(dpolyfitws(ws, x.data(), y.data(), &fit.chisq, fit.a.data()));
        return fit;
    }
    std::vector<double> sig(ndata + 1, 1.0);
    double** u = matrix(ndata, nterms);
    double** v = matrix(nterms, nterms);
    std::vector<double> w(nterms + 1);
    dsvdfit(x.data(), y.data(), sig.data(), ndata, fit.a.data(), nterms, u, v, w.data(),
            &fit.chisq);
    freematrix(u);
    freematrix(v);
    return fit;
}

// Fits the columns side by side; column p's points are columns[p].
std::vector<Fit> ByBatch(PolyFitBatch& batch, const std::vector<Points>& columns, double scale,
                         int* unfitted) {
    const int count = static_cast<int>(columns.size());
    const int ndata = batch.NData();
    const int nterms = batch.NTerms();
    std::vector<float> xs(static_cast<std::size_t>(ndata) * count);
    std::vector<float> ys(xs.size());
    for (int p = 0; p < count; p++) {
        for (int i = 0; i < ndata; i++) {
            xs[static_cast<std::size_t>(i) * count + p] = columns[p].x[i];
            ys[static_cast<std::size_t>(i) * count + p] = columns[p].y[i];
        }
    }
    std::vector<double> coefficients(static_cast<std::size_t>(nterms) * count, -1.0);
    std::vector<double> chisq(count, -1.0);
    const PolyFitColumns data{xs.data(), ys.data(), static_cast<std::size_t>(count), scale};
    const PolyFitResults results{coefficients.data(), static_cast<std::size_t>(count),
                                 chisq.data()};
    EXPECT_TRUE(batch.Fit(data, count, results, unfitted));
    std::vector<Fit> fits(count);
    for (int p = 0; p < count; p++) {
        fits[p].a.assign(nterms + 1, 0.0);
        for (int j = 1; j <= nterms; j++)
            fits[p].a[j] = coefficients[static_cast<std::size_t>(j - 1) * count + p];
        fits[p].chisq = chisq[p];
    }
    return fits;
}

void ExpectSameBits(const Fit& got, const Fit& expected, int nterms, const std::string& what) {
    for (int j = 1; j <= nterms; j++)
        EXPECT_EQ(Bits(got.a[j]), Bits(expected.a[j])) << what << ", a" << j;
    EXPECT_EQ(Bits(got.chisq), Bits(expected.chisq)) << what << ", chisq";
}

// The lane configurations: lanes to a register and registers in flight.
struct LaneForm {
    int lanes;
    int registers;
};
const LaneForm kLaneForms[] = {{2, 1}, {2, 2}, {4, 1}, {4, 2}, {8, 1}, {8, 2}};

std::string Name(const LaneForm& form) {
    return std::to_string(form.lanes) + " lanes x " + std::to_string(form.registers);
}

struct Case {
    const char* name;
    int nterms;
    double scale;
    Points points;
};

// Spread phases of a calibration pixel, scaled by 1/64 when read.
Points PhaseLike(std::mt19937_64& random, int ndata, float jitter) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    Points p;
    for (int i = 0; i < ndata; i++) {
        p.x.push_back(-200.0f + 47.0f * i + 0.3f * i * i + jitter * unit(random));
        p.y.push_back(5.0f * i + 1e-3f * unit(random));
    }
    return p;
}

std::vector<Case> Cases() {
    std::mt19937_64 random(15);
    std::vector<Case> cases = {
        {"a straight line", 2, 1.0, {{1, 2, 3}, {2, 4, 6}}},
        {"a parabola", 3, 1.0, {{0, 1, 2, 3}, {1, 3, 9, 19}}},
        {"the mean", 1, 1.0, {{1, 2, 3, 4}, {1, 2, 2, 5}}},
        {"as many points as terms", 2, 1.0, {{1, 2}, {5, 7}}},
        {"all x equal", 2, 1.0, {{2, 2, 2}, {1, 2, 3}}},
        {"all y zero", 3, 1.0, {{1, 2, 3, 4}, {0, 0, 0, 0}}},
        {"all x zero", 3, 1.0, {{0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}}},
        {"x zero but one", 4, 1.0, {{0, 0, 3, 0, 0, 0}, {1, 2, 3, 4, 5, 6}}},
        {"a height that is not a number", 3, 0.015625, {{10, 50, 90, 130}, {1, NAN, 3, 4}}},
        {"large and small magnitudes",
         4,
         1.0,
         {{1e-8f, 2e-8f, 3e-8f, 5e-8f, 8e-8f}, {1e20f, -3e20f, 2e20f, 0, 1}}},
        {"two distinct x for three terms", 3, 1.0, {{1, 2, 1, 2, 1}, {4, 1, 3, 2, 5}}},
    };
    for (int nterms = 1; nterms <= 8; nterms++) {
        const int ndata = nterms + 3;
        cases.push_back({"phase-like", nterms, 0.015625, PhaseLike(random, ndata, 5.0f)});
    }
    return cases;
}

// One table of cases through every instantiation: each case alone, and the
// case in every lane of a batch of neighbours of its own size.
TEST(FastPolyFitBatch, EveryInstantiationGivesTheBitsOfDpolyfit) {
    for (const Case& test : Cases()) {
        const int ndata = static_cast<int>(test.points.x.size());
        SCOPED_TRACE(std::string(test.name) + ", " + std::to_string(test.nterms) + " terms");
        const Fit expected = ByDpolyfit(test.points, test.nterms, test.scale);
        ExpectSameBits(ByUnitOffsetForm(test.points, test.nterms, test.scale, false), expected,
                       test.nterms, "dsvdfit");
        ExpectSameBits(ByUnitOffsetForm(test.points, test.nterms, test.scale, true), expected,
                       test.nterms, "dpolyfitws");
        for (const LaneForm& form : kLaneForms) {
            PolyFitBatch batch(ndata, test.nterms, form.lanes, form.registers);
            // The case alone in every lane, then at each position among
            // other data, and as the odd column after whole groups.
            const int lanes = batch.Lanes();
            std::mt19937_64 random(static_cast<std::uint64_t>(lanes));
            std::vector<Points> columns(static_cast<std::size_t>(lanes), test.points);
            for (int at = 0; at < lanes; at++) {
                for (int l = 0; l < lanes; l++)
                    columns.push_back(l == at ? test.points : PhaseLike(random, ndata, 3.0f));
            }
            columns.push_back(test.points);
            int unfitted = 0;
            const std::vector<Fit> fits = ByBatch(batch, columns, test.scale, &unfitted);
            EXPECT_EQ(unfitted, 0);
            for (std::size_t p = 0; p < columns.size(); p++) {
                const Fit want = ByDpolyfit(columns[p], test.nterms, test.scale);
                ExpectSameBits(fits[p], want, test.nterms,
                               Name(form) + ", column " + std::to_string(p));
            }
        }
    }
}

// Neighbouring pixels, now and then with a column of another kind among them,
// make groups whose lanes run together, wait for each other in the
// diagonalisation (a singular value converged or a split elsewhere in some
// lanes only) and part in the reduction; every column keeps dpolyfit's bits.
TEST(FastPolyFitBatch, DivergingLanesKeepTheBitsOfDpolyfit) {
    for (const LaneForm& form : kLaneForms) {
        SCOPED_TRACE(Name(form));
        std::mt19937_64 random(static_cast<std::uint64_t>(form.lanes * 10 + form.registers));
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        long together = 0;
        long parted = 0;
        long held = 0;
        for (int trial = 0; trial < 120; trial++) {
            const int nterms = std::uniform_int_distribution<int>(1, 7)(random);
            const int ndata = nterms + std::uniform_int_distribution<int>(0, 8)(random);
            PolyFitBatch batch(ndata, nterms, form.lanes, form.registers);
            const Points common = PhaseLike(random, ndata, 0.0f);
            const int count = 3 * batch.Lanes() + std::uniform_int_distribution<int>(0, 9)(random);
            std::vector<Points> columns;
            for (int p = 0; p < count; p++) {
                Points points = common;
                const int kind = std::uniform_int_distribution<int>(0, 11)(random);
                for (int i = 0; i < ndata; i++) {
                    if (kind == 0) {
                        points.x[i] = 0.0f;  // a zero column
                    } else if (kind == 1) {
                        points.x[i] = 64.0f * (i % 2);  // rank deficient
                    } else if (kind == 2) {
                        points.x[i] = 150.0f * unit(random);  // spread
                        points.y[i] = 10.0f * unit(random);
                    } else {
                        points.x[i] += 0.05f * unit(random);  // a neighbour
                        points.y[i] += 1e-3f * unit(random);
                    }
                }
                columns.push_back(points);
            }
            int unfitted = 0;
            const std::vector<Fit> fits = ByBatch(batch, columns, 0.015625, &unfitted);
            EXPECT_EQ(unfitted, 0);
            for (int p = 0; p < count; p++) {
                ExpectSameBits(fits[p], ByDpolyfit(columns[p], nterms, 0.015625), nterms,
                               "trial " + std::to_string(trial) + ", column " + std::to_string(p));
            }
            together += batch.Together();
            parted += batch.Parted();
            held += batch.Held();
        }
        // Every way through was taken, many times.
        EXPECT_GT(together, 50);
        EXPECT_GT(parted, 50);
        EXPECT_GT(held, 50);
    }
}

// A column whose phase, or a power of it, is not finite cannot be decomposed:
// it is not-a-number throughout and counted, and its group's other columns
// are fitted as ever.
TEST(FastPolyFitBatch, ColumnsThatCannotBeDecomposedAreNotANumber) {
    std::mt19937_64 random(3);
    const int ndata = 6;
    const int nterms = 4;
    for (const LaneForm& form : kLaneForms) {
        SCOPED_TRACE(Name(form));
        PolyFitBatch batch(ndata, nterms, form.lanes, form.registers);
        std::vector<Points> columns;
        for (int p = 0; p < 2 * batch.Lanes() + 1; p++)
            columns.push_back(PhaseLike(random, ndata, 2.0f));
        columns[1].x[2] = NAN;
        columns[batch.Lanes()].x[0] = kInf;
        columns.back().x[5] = 1e30f;  // finite when scaled, but not its cube
        int unfitted = 0;
        const std::vector<Fit> fits = ByBatch(batch, columns, 1e100, &unfitted);
        EXPECT_EQ(unfitted, 3);
        for (std::size_t p = 0; p < columns.size(); p++) {
            if (p == 1 || p == static_cast<std::size_t>(batch.Lanes()) || p + 1 == columns.size()) {
                EXPECT_TRUE(std::isnan(fits[p].chisq)) << p;
                for (int j = 1; j <= nterms; j++)
                    EXPECT_TRUE(std::isnan(fits[p].a[j])) << p;
            } else {
                ExpectSameBits(fits[p], ByDpolyfit(columns[p], nterms, 1e100), nterms,
                               "column " + std::to_string(p));
            }
        }
    }
}

TEST(FastPolyFitBatch, RefusesFewerPointsThanTerms) {
    PolyFitBatch batch(2, 3);
    std::vector<float> data{0, 1, 2, 3};
    std::vector<double> a(6, -5.0);
    std::vector<double> chisq(2, 7.0);
    int unfitted = 0;
    EXPECT_FALSE(batch.Fit(PolyFitColumns{data.data(), data.data(), 2, 1.0}, 2,
                           PolyFitResults{a.data(), 2, chisq.data()}, &unfitted));
    EXPECT_EQ(a, std::vector<double>(6, -5.0));
    EXPECT_EQ(chisq, std::vector<double>(2, 7.0));
    EXPECT_EQ(unfitted, 0);
}

}  // namespace
