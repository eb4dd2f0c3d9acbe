#include "polyfitbatch.h"

#include <cmath>
#include <cstdint>

#include "polyfitfixed.h"
#include "unitarrays.h"

// Vectors of doubles pass between the functions of this file only, all of
// internal linkage: that their passing differs with and without AVX does not
// matter here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Processors with AVX-512 run eight lanes in one register, those with AVX2
// four lanes twice, the others two lanes four times.  All perform the same
// operations on every lane, and multiply-add contraction is off, so the
// instruction set does not change a bit.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define CALIB_POLYFIT_AVX2 1
#else
#define CALIB_POLYFIT_AVX2 0
#endif

namespace {

// The largest term count with a side-by-side form (the fixed-size fits).
constexpr int kMostTerms = 6;

enum class Outcome { Together, PartedInReduction, PartedInDiagonalization };

namespace two {
constexpr int kLanes = 2;
#include "polyfitlanes.inc"
}  // namespace two

#if CALIB_POLYFIT_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
namespace four {
constexpr int kLanes = 4;
#include "polyfitlanes.inc"
}  // namespace four
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace eight {
constexpr int kLanes = 8;
#include "polyfitlanes.inc"
}  // namespace eight
#pragma GCC pop_options
#endif

static_assert(kPolyFitLanes == 8,
              "a batch is eight lanes: once eight, twice four or four times two");

// The most lanes per register that this processor runs.
int LanesPerRegister() {
#if CALIB_POLYFIT_AVX2
    static const int lanes = __builtin_cpu_supports("avx512f") != 0 ? 8
                             : __builtin_cpu_supports("avx2") != 0  ? 4
                                                                    : 2;
    return lanes;
#else
    return 2;
#endif
}

}  // namespace

PolyFitBatch::PolyFitBatch(int ndata, int nterms, int widest)
    : single_(ndata, nterms),
      lanesPerRegister_(widest < LanesPerRegister() ? widest : LanesPerRegister()) {
    if (ndata < nterms || nterms > kMostTerms)
        return;
    // Vectors of kPolyFitLanes doubles: u and v, then w, e, basis, t and b;
    // then the scalar copies of the same; and room to align the start.
    const std::size_t count =
        static_cast<std::size_t>(ndata) * nterms + nterms * nterms + 4 * (nterms + 1) + (ndata + 1);
    lanes_.assign(count * kPolyFitLanes + count + kPolyFitLanes, 0.0);
}

bool PolyFitBatch::Fit(double* const x[kPolyFitLanes], double* const y[kPolyFitLanes],
                       double* const a[kPolyFitLanes], double chisq[kPolyFitLanes]) {
    const int ndata = single_.NData();
    const int nterms = single_.NTerms();
    if (ndata < nterms)
        return false;
    if (lanes_.empty()) {
        for (int l = 0; l < kPolyFitLanes; l++)
            dpolyfitws(single_, x[l], y[l], &chisq[l], a[l]);
        return true;
    }

    double* storage = lanes_.data();
    while (reinterpret_cast<std::uintptr_t>(storage) % (8 * kPolyFitLanes) != 0)
        storage++;
    // Lanes that part before the diagonalisation are fitted again from the start.
    auto refit = [&](int first, int lanes) {
        for (int l = first; l < first + lanes; l++)
            dpolyfitws(single_, x[l], y[l], &chisq[l], a[l]);
    };
    bool together = true;
    const int lanes = lanesPerRegister_;
    for (int first = 0; first < kPolyFitLanes; first += lanes) {
        Outcome outcome;
#if CALIB_POLYFIT_AVX2
        if (lanes == 8)
            outcome = eight::FitBatch(storage, ndata, nterms, x, y, a, chisq);
        else if (lanes == 4)
            outcome = four::FitBatch(storage, ndata, nterms, x + first, y + first, a + first,
                                     chisq + first);
        else
#endif
            outcome = two::FitBatch(storage, ndata, nterms, x + first, y + first, a + first,
                                    chisq + first);
        if (outcome == Outcome::PartedInReduction)
            refit(first, lanes);
        together = together && outcome == Outcome::Together;
    }
    if (together)
        together_++;
    else
        parted_++;
    return true;
}
