// The setting that a sweep recommends: the one-standard-error rule of
// cross-validation.  Of all settings whose held-out rms is within one
// standard error of the best one's, the smallest: the fewest coefficients of
// each pixel's polynomial, then the fewest surface terms.  Differences within
// the noise of the held-out planes do not justify a larger table.
#ifndef CALIB_TOOLS_COFTOOL_RECOMMENDATION_H
#define CALIB_TOOLS_COFTOOL_RECOMMENDATION_H

#include <string>
#include <vector>

#include "validation.h"

namespace validation {

struct Recommendation {
    int best = -1;         // index of the setting with the smallest held-out rms
    int recommended = -1;  // index of the recommended one; -1 with best
    // The standard error of the best setting's held-out rms: the standard
    // deviation of its interior planes' rms over the root of their number
    // (0 with fewer than two planes).
    double standardError = 0.0;
    int planes = 0;      // the interior planes it was taken over
    std::string reason;  // one line: why this setting
};

Recommendation Recommend(const std::vector<Result>& results);

}  // namespace validation

#endif
