// The side-by-side fits of PolyFitBatch (polyfitlanes.inc), compiled for each
// instruction set (dispatch.h): two lanes to a register with the build's own,
// four with AVX2, eight with AVX-512.  Only pointers and numbers cross these
// calls, never vectors.
#ifndef CALIB_TABLEBUILDER_NUMERIC_POLYFITLANES_H
#define CALIB_TABLEBUILDER_NUMERIC_POLYFITLANES_H

#include <cstddef>

#include "dispatch.h"
#include "polyfitbatch.h"

namespace polyfitlanes {

// Counts of the groups of one call.
struct GroupCounts {
    long together = 0;
    long parted = 0;
    long held = 0;
    int unfitted = 0;
};

// The alignment of the work arrays of every lane width.
constexpr std::size_t kAlign = 64;

// Elements per lane of the work arrays: U, V, w, e, t, a and b.
inline std::size_t WorkElements(int ndata, int n) {
    return static_cast<std::size_t>(ndata) * n + static_cast<std::size_t>(n) * n + 4 * (n + 1) +
           (ndata + 1);
}

struct Entries {
    // The fits of count columns with kRegisterBits / 64 lanes to a register
    // and registers (1 or 2) vectors in flight.  storage, aligned to kAlign,
    // holds WorkElements(ndata, nterms) * lanes + kAlign / sizeof(double)
    // doubles for every lane count from the widest down to one.
    void (*fitColumns)(char* storage, const PolyFitColumns& data, int count, int ndata, int nterms,
                       int registers, const PolyFitResults& results, GroupCounts* counts);
};

}  // namespace polyfitlanes

CALIB_DISPATCHED_ENTRIES(polyfitlanes::Entries, polyfitlanes)

#endif
