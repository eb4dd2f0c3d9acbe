// The side-by-side fits of polyfitbatch.cpp for the wider registers, each
// compiled in a file of its own (polyfitbatch_avx2.cpp, polyfitbatch_avx512.cpp)
// for its instruction set, so that the three forms build side by side.  Only
// pointers and numbers cross these calls, never vectors.
#ifndef CALIB_TABLEBUILDER_NUMERIC_POLYFITWIDTHS_H
#define CALIB_TABLEBUILDER_NUMERIC_POLYFITWIDTHS_H

#include "instructionset.h"
#include "polyfitbatch.h"

namespace polyfitwidths {

// Counts of the groups of one call.
struct GroupCounts {
    long together = 0;
    long parted = 0;
    long held = 0;
    int unfitted = 0;
};

// The fits of count columns with four lanes to a register (AVX2) and with
// eight (AVX-512); storage is laid out as for the two-lane form.
void FitColumnsFour(char* storage, const PolyFitColumns& data, int count, int ndata, int nterms,
                    int registers, const PolyFitResults& results, GroupCounts* counts);
void FitColumnsEight(char* storage, const PolyFitColumns& data, int count, int ndata, int nterms,
                     int registers, const PolyFitResults& results, GroupCounts* counts);

}  // namespace polyfitwidths

#endif
