// The side-by-side fits with 4 lanes to a register, compiled for avx2.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "polyfitwidths.h"

#if CALIB_WIDE_VECTORS
#include <immintrin.h>

#include "unitarrays.h"

// Vectors of doubles pass between the functions of this file only, all of
// internal linkage: that their passing differs with and without AVX does not
// matter here.
#pragma GCC diagnostic ignored "-Wpsabi"

#pragma GCC push_options
#pragma GCC target("avx2")
namespace {

using polyfitwidths::GroupCounts;

namespace four {
constexpr int kWidth = 4;
constexpr int kRegisterBits = 256;
// clang-format off
#include "lanes.inc"
#include "svdkernel.inc"
#include "polyfitlanes.inc"
// clang-format on
}  // namespace four

}  // namespace

void polyfitwidths::FitColumnsFour(char* storage, const PolyFitColumns& data, int count, int ndata,
                                   int nterms, int registers, const PolyFitResults& results,
                                   GroupCounts* counts) {
    four::FitColumns(storage, data, count, ndata, nterms, registers, results, counts);
}
#pragma GCC pop_options
#endif
