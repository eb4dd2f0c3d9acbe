// The side-by-side fits with 8 lanes to a register, compiled for avx512f.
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
#pragma GCC target("avx512f")
namespace {

using polyfitwidths::GroupCounts;

namespace eight {
constexpr int kWidth = 8;
constexpr int kRegisterBits = 512;
// clang-format off
#include "lanes.inc"
#include "svdkernel.inc"
#include "polyfitlanes.inc"
// clang-format on
}  // namespace eight

}  // namespace

void polyfitwidths::FitColumnsEight(char* storage, const PolyFitColumns& data, int count, int ndata,
                                    int nterms, int registers, const PolyFitResults& results,
                                    GroupCounts* counts) {
    eight::FitColumns(storage, data, count, ndata, nterms, registers, results, counts);
}
#pragma GCC pop_options
#endif
