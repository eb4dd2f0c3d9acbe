// The evaluation of a fitted surface over one row of pixels (evaluaterow.inc),
// compiled for each instruction set (numeric/dispatch.h).  All forms give the
// same bits.
#ifndef CALIB_TABLEBUILDER_EVALUATEROW_H
#define CALIB_TABLEBUILDER_EVALUATEROW_H

#include "numeric/dispatch.h"

namespace tablebuilder {

// One fitted surface as Evaluate reads it.
struct SurfaceTerms {
    int count = 0;                         // number of terms (0: the surface is 0 everywhere)
    const double* coefficients = nullptr;  // [0..count-1]
    const int* xExponents = nullptr;       // [1..count]
    const int* yExponents = nullptr;       // [1..count]
};

namespace evaluaterow {

struct Entries {
    // values[c] = Evaluate(surface, c, row) for c = 0..width-1, given the
    // powers of the row (rowPowers[e] = IntegerPower(row, e)) and of every
    // column (columnPowers[e*width + c] = IntegerPower(c, e) as a double) for
    // the exponents of the terms.
    void (*evaluateRow)(const SurfaceTerms& terms, int width, const double* columnPowers,
                        const float* rowPowers, float* values);
};

}  // namespace evaluaterow

}  // namespace tablebuilder

CALIB_DISPATCHED_ENTRIES(tablebuilder::evaluaterow::Entries, tablebuilder::evaluaterow)

#endif
