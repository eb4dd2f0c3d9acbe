// EvaluateSpan's loop over the pixels (evaluatelanes.inc), compiled for each
// instruction set (dispatch.h of tablebuilder/numeric).  All forms give the
// same bits.
#ifndef CALIB_EVALUATION_EVALUATELANES_H
#define CALIB_EVALUATION_EVALUATELANES_H

#include <cstddef>

#include "dispatch.h"
#include "evaluate.h"

namespace evaluation {
namespace evaluatelanes {

// heights[first..last-1] of EvaluateSpan for phases of one sample type.
using Loop = void (*)(const float* coefficients, std::size_t n, int count, SampleView phase,
                      const SampleView* mask, EvaluateRules rules, float* heights,
                      std::size_t first, std::size_t last);

struct Entries {
    Loop float32;
    Loop float64;
    Loop byte;
};

}  // namespace evaluatelanes
}  // namespace evaluation

CALIB_DISPATCHED_ENTRIES(evaluation::evaluatelanes::Entries, evaluation::evaluatelanes)

#endif
