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

// Processors with AVX2 run four lanes in one register; the others two lanes,
// twice.  Both perform the same operations on every lane, and multiply-add
// contraction is off, so the instruction set does not change a bit.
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
#endif

static_assert(kPolyFitLanes == 4, "a batch is four lanes, or twice two");

// Whether this processor runs the four-lane form.
bool HaveAvx2() {
#if CALIB_POLYFIT_AVX2
    static const bool have = __builtin_cpu_supports("avx2") != 0;
    return have;
#else
    return false;
#endif
}

}  // namespace

PolyFitBatch::PolyFitBatch(int ndata, int nterms, bool wide)
    : single_(ndata, nterms), wide_(wide && HaveAvx2()) {
    if (ndata < nterms || nterms > kMostTerms)
        return;
    // Vectors of kPolyFitLanes doubles: u and v, then w, e, basis, t and b;
    // then the scalar copies of the same; and room to align the start.
    const std::size_t count = static_cast<std::size_t>(ndata) * nterms + nterms * nterms +
                              4 * (nterms + 1) + (ndata + 1);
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
#if CALIB_POLYFIT_AVX2
    if (wide_) {
        const Outcome outcome = four::FitBatch(storage, ndata, nterms, x, y, a, chisq);
        if (outcome == Outcome::PartedInReduction)
            refit(0, 4);
        together = outcome == Outcome::Together;
    } else
#endif
    {
        for (int first = 0; first < kPolyFitLanes; first += 2) {
            const Outcome outcome =
                two::FitBatch(storage, ndata, nterms, x + first, y + first, a + first,
                              chisq + first);
            if (outcome == Outcome::PartedInReduction)
                refit(first, 2);
            together = together && outcome == Outcome::Together;
        }
    }
    if (together)
        together_++;
    else
        parted_++;
    return true;
}
