#include "polyfitbatch.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "polyfitwidths.h"
#include "unitarrays.h"

// Vectors of doubles pass between the functions of this file only, all of
// internal linkage: that their passing differs with and without AVX does not
// matter here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Processors with AVX-512 run eight lanes to a register, those with AVX2 four
// (polyfitwidths.h), the others two.  All perform the same operations on every
// lane, and multiply-add contraction is off, so the instruction set does not
// change a bit.

namespace {

using polyfitwidths::GroupCounts;

namespace two {
constexpr int kWidth = 2;
constexpr int kRegisterBits = 128;
// clang-format off
#include "lanes.inc"
#include "svdkernel.inc"
#include "polyfitlanes.inc"
// clang-format on
}  // namespace two

// The most lanes per register that this processor runs.
int LanesPerRegister() {
    return instructionset::WidestRegisterBits() / 64;
}

}  // namespace

PolyFitBatch::PolyFitBatch(int ndata, int nterms, int lanesPerRegister, int registers)
    : ndata_(ndata),
      nterms_(nterms),
      lanesPerRegister_(lanesPerRegister < LanesPerRegister() ? lanesPerRegister
                                                              : LanesPerRegister()),
      registers_(registers >= 2 ? 2 : 1) {
    if (lanesPerRegister_ < 2)
        lanesPerRegister_ = 2;
    if (ndata < nterms)
        return;
    // The work arrays of every lane count from the widest down to one, each
    // block aligned for its vectors.
    const std::size_t elements = two::WorkElements(ndata, nterms);
    std::size_t doubles = 0;
    for (int lanes = Lanes(); lanes >= 1; lanes /= 2)
        doubles += elements * static_cast<std::size_t>(lanes) + two::kAlign / sizeof(double);
    storage_.assign(doubles + two::kAlign / sizeof(double), 0.0);
}

bool PolyFitBatch::Fit(const PolyFitColumns& data, int count, const PolyFitResults& results,
                       int* unfitted) {
    if (ndata_ < nterms_)
        return false;
    char* storage = reinterpret_cast<char*>(storage_.data());
    while (reinterpret_cast<std::uintptr_t>(storage) % two::kAlign != 0)
        storage++;
    GroupCounts counts;
#if CALIB_WIDE_VECTORS
    if (lanesPerRegister_ == 8)
        polyfitwidths::FitColumnsEight(storage, data, count, ndata_, nterms_, registers_, results,
                                       &counts);
    else if (lanesPerRegister_ == 4)
        polyfitwidths::FitColumnsFour(storage, data, count, ndata_, nterms_, registers_, results,
                                      &counts);
    else
#endif
        two::FitColumns(storage, data, count, ndata_, nterms_, registers_, results, &counts);
    together_ += counts.together;
    parted_ += counts.parted;
    held_ += counts.held;
    *unfitted += counts.unfitted;
    return true;
}
