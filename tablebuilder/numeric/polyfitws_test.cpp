// The workspace form of the polynomial fit gives the same bits as dpolyfit and
// allocates nothing per fit.
#include "polyfitws.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fits.h"
#include "unitarrays.h"

// This test program is linked with --wrap=malloc: every malloc call made from
// its own objects and the numeric library comes here first and is counted.
extern "C" void* __real_malloc(std::size_t size);
static std::size_t mallocCalls = 0;
extern "C" void* __wrap_malloc(std::size_t size) {
    mallocCalls++;
    return __real_malloc(size);
}

namespace {

std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

struct Input {
    std::vector<double> x;  // [0] unused
    std::vector<double> y;
    int nterms;
    std::string what;
};

// Points of several kinds: spread out, clustered on a few distinct values
// (rank deficient), all equal, scaled like the calibration's phases, and exact
// polynomials.
Input RandomInput(std::mt19937_64& random) {
    std::uniform_int_distribution<int> ndataDist(1, 12);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Input input;
    const int ndata = ndataDist(random);
    input.nterms = std::uniform_int_distribution<int>(1, std::min(ndata, 7))(random);
    input.x.assign(ndata + 1, 0.0);
    input.y.assign(ndata + 1, 0.0);
    const int kind = std::uniform_int_distribution<int>(0, 4)(random);
    for (int i = 1; i <= ndata; i++) {
        switch (kind) {
            case 0:
                input.x[i] = 3.0 * unit(random);
                input.what = "spread";
                break;
            case 1: {
                // At most nterms - 1 distinct values: never enough for all terms.
                const int distinct = std::max(1, input.nterms - 1);
                input.x[i] = std::uniform_int_distribution<int>(1, distinct)(random) * 0.75;
                input.what = "clustered";
                break;
            }
            case 2:
                input.x[i] = 2.0;
                input.what = "all equal";
                break;
            case 3:
                input.x[i] = (300.0 + 200.0 * unit(random)) * 0.015625;
                input.what = "phase-like";
                break;
            default:
                input.x[i] = unit(random);
                input.what = "exact polynomial";
                break;
        }
    }
    for (int i = 1; i <= ndata; i++) {
        if (kind == 4) {
            double value = 0.0;
            for (int j = input.nterms; j >= 1; j--)
                value = value * input.x[i] + j;
            input.y[i] = value;
        } else {
            input.y[i] = 10.0 * unit(random);
        }
    }
    return input;
}

TEST(Dpolyfitws, SameBitsAsDpolyfitOverManyInputs) {
    std::mt19937_64 random(4242);
    // One workspace per size, reused for every input of that size.
    std::map<std::pair<int, int>, std::unique_ptr<PolyFitWorkspace>> workspaces;
    int rankDeficient = 0;
    int square = 0;
    for (int trial = 0; trial < 3000; trial++) {
        Input input = RandomInput(random);
        const int ndata = static_cast<int>(input.x.size()) - 1;
        const int nterms = input.nterms;
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(ndata) + " points, " +
                     std::to_string(nterms) + " terms, " + input.what);
        auto& ws = workspaces[{ndata, nterms}];
        if (!ws)
            ws = std::make_unique<PolyFitWorkspace>(ndata, nterms);

        double expectedChisq = 0.0;
        double* expected = dpolyfit(input.x.data(), input.y.data(), &expectedChisq, ndata, nterms);
        ASSERT_NE(expected, nullptr);

        std::vector<double> a(nterms + 1, -1.0);
        double chisq = -1.0;
        ASSERT_TRUE(dpolyfitws(*ws, input.x.data(), input.y.data(), &chisq, a.data()));
        for (int j = 1; j <= nterms; j++)
            EXPECT_EQ(Bits(a[j]), Bits(expected[j])) << "a" << j;
        EXPECT_EQ(Bits(chisq), Bits(expectedChisq));
        freedvector(expected);

        for (int j = 1; j <= nterms; j++)
            rankDeficient += ws->W()[j] == 0.0 ? 1 : 0;
        square += ndata == nterms ? 1 : 0;
    }
    // The inputs did reach the cases that matter.
    EXPECT_GT(rankDeficient, 100);
    EXPECT_GT(square, 100);
}

TEST(Dpolyfitws, RefusesFewerPointsThanTermsAndLeavesItsOutputsAlone) {
    PolyFitWorkspace ws(2, 3);
    std::vector<double> x{0, 1, 2};
    std::vector<double> y{0, 5, 7};
    std::vector<double> a{-1, -2, -3, -4};
    double chisq = 123.5;
    EXPECT_FALSE(dpolyfitws(ws, x.data(), y.data(), &chisq, a.data()));
    EXPECT_EQ(chisq, 123.5);
    EXPECT_EQ(a, (std::vector<double>{-1, -2, -3, -4}));
}

TEST(Dpolyfitws, FitsAllocateNothing) {
    PolyFitWorkspace ws(5, 3);
    std::vector<double> x{0, -1, 0, 1, 2, 3};
    std::vector<double> y{0, 6, 1, 0, 3, 10};
    std::vector<double> a(4);
    double chisq = 0.0;
    // The counter sees the straightforward fit's allocations...
    std::size_t before = mallocCalls;
    double* reference = dpolyfit(x.data(), y.data(), &chisq, 5, 3);
    EXPECT_GT(mallocCalls, before);
    freedvector(reference);
    // ...and none from the workspace form.
    before = mallocCalls;
    for (int k = 0; k < 10; k++) {
        y[5] = 10.0 + k;
        ASSERT_TRUE(dpolyfitws(ws, x.data(), y.data(), &chisq, a.data()));
    }
    EXPECT_EQ(mallocCalls, before);
    // The last of those fits is still the right one.
    double expectedChisq = 0.0;
    reference = dpolyfit(x.data(), y.data(), &expectedChisq, 5, 3);
    for (int j = 1; j <= 3; j++)
        EXPECT_EQ(a[j], reference[j]);
    EXPECT_EQ(chisq, expectedChisq);
    freedvector(reference);
}

}  // namespace
