// Fits run side by side give, lane by lane, the bits of dpolyfit, whether the
// lanes stay together or part on the way, in the two-, four- and eight-lane
// forms (as far as the processor has them).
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
#include "unitarrays.h"

namespace {

std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

enum Kind { kNeighbour, kSpread, kClustered, kAllEqual, kZeros, kNotANumber, kKinds };

// One lane's data.  Neighbours are small changes of a common phase-like set,
// as adjacent pixels are; the other kinds make the lanes part: a zero column,
// a rank-deficient design, a value that is not a number.
void MakeLane(std::mt19937_64& random, Kind kind, const std::vector<double>& common, int ndata,
              std::vector<double>* x, std::vector<double>* y) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    x->assign(ndata + 1, 0.0);
    y->assign(ndata + 1, 0.0);
    for (int i = 1; i <= ndata; i++) {
        switch (kind) {
            case kNeighbour:
                (*x)[i] = common[i] + 1e-4 * unit(random);
                (*y)[i] = 5.0 * (i - 1) + 1e-3 * unit(random);
                break;
            case kSpread:
                (*x)[i] = 3.0 * unit(random);
                (*y)[i] = 10.0 * unit(random);
                break;
            case kClustered:
                (*x)[i] = 0.5 * (i % 2);
                (*y)[i] = unit(random);
                break;
            case kAllEqual:
                (*x)[i] = 2.0;
                (*y)[i] = i;
                break;
            case kZeros:
                break;
            default:
                (*x)[i] = common[i];
                (*y)[i] = i == 2 ? std::numeric_limits<double>::quiet_NaN() : 1.0 * i;
                break;
        }
    }
}

void CheckBatches(int widest) {
    std::mt19937_64 random(static_cast<std::uint64_t>(widest));
    long together = 0;
    long parted = 0;
    for (int trial = 0; trial < 1500; trial++) {
        const int nterms = std::uniform_int_distribution<int>(1, 8)(random);
        const int ndata = nterms + std::uniform_int_distribution<int>(0, 12)(random);
        PolyFitBatch batch(ndata, nterms, widest);
        std::vector<double> common(ndata + 1);
        for (int i = 1; i <= ndata; i++) {
            common[i] = -3.0 + 0.8 * i + 0.05 * i * i;
        }
        // Mostly neighbours, as in a calibration; now and then a lane of
        // another kind among them.
        const bool mixed = std::uniform_int_distribution<int>(0, 2)(random) == 0;
        std::vector<double> xs[kPolyFitLanes], ys[kPolyFitLanes], as[kPolyFitLanes];
        double* x[kPolyFitLanes];
        double* y[kPolyFitLanes];
        double* a[kPolyFitLanes];
        double chisq[kPolyFitLanes];
        std::string kinds;
        for (int l = 0; l < kPolyFitLanes; l++) {
            const Kind kind =
                mixed ? static_cast<Kind>(std::uniform_int_distribution<int>(0, kKinds - 1)(random))
                      : kNeighbour;
            kinds += std::to_string(kind);
            MakeLane(random, kind, common, ndata, &xs[l], &ys[l]);
            as[l].assign(nterms + 1, -1.0);
            x[l] = xs[l].data();
            y[l] = ys[l].data();
            a[l] = as[l].data();
            chisq[l] = -1.0;
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(ndata) + " points, " +
                     std::to_string(nterms) + " terms, lane kinds " + kinds);
        ASSERT_TRUE(batch.Fit(x, y, a, chisq));
        for (int l = 0; l < kPolyFitLanes; l++) {
            double expectedChisq = 0.0;
            double* expected = dpolyfit(x[l], y[l], &expectedChisq, ndata, nterms);
            ASSERT_NE(expected, nullptr);
            for (int j = 1; j <= nterms; j++) {
                EXPECT_EQ(Bits(a[l][j]), Bits(expected[j])) << "lane " << l << ", a" << j;
            }
            EXPECT_EQ(Bits(chisq[l]), Bits(expectedChisq)) << "lane " << l;
            freedvector(expected);
        }
        together += batch.Together();
        parted += batch.Parted();
    }
    // Both ways through were taken, many times.
    EXPECT_GT(together, 300);
    EXPECT_GT(parted, 100);
}

// Where the processor lacks the wider forms, these take the widest it has.
TEST(FastPolyFitBatch, TwoLanesGiveTheBitsOfDpolyfit) {
    CheckBatches(2);
}
TEST(FastPolyFitBatch, FourLanesGiveTheBitsOfDpolyfit) {
    CheckBatches(4);
}
TEST(FastPolyFitBatch, EightLanesGiveTheBitsOfDpolyfit) {
    CheckBatches(8);
}

TEST(FastPolyFitBatch, RefusesFewerPointsThanTerms) {
    PolyFitBatch batch(2, 3);
    std::vector<double> data{0, 1, 2};
    std::vector<double> a(4, -5.0);
    double* x[kPolyFitLanes];
    double* as[kPolyFitLanes];
    double chisq[kPolyFitLanes];
    for (int l = 0; l < kPolyFitLanes; l++) {
        x[l] = data.data();
        as[l] = a.data();
        chisq[l] = 7.0;
    }
    EXPECT_FALSE(batch.Fit(x, x, as, chisq));
    EXPECT_EQ(a, std::vector<double>(4, -5.0));
    EXPECT_EQ(chisq[3], 7.0);
}

}  // namespace
