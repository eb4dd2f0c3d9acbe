#include "planefile.h"

#include <cmath>

namespace tablebuilder {

namespace planefile {

int ReadSamples(std::FILE* file, std::vector<PlaneSample>* samples) {
    int count = 0;
    for (;;) {
        PlaneSample sample;
        if (std::fscanf(file, "%f %f %f %f", &sample.x, &sample.y, &sample.phase, &sample.height) !=
            4) {
            break;
        }
        // The conversion of the fourth number stops at the first character
        // after it; when there is none, the end-of-file indicator is set and
        // the group is dropped.
        if (std::feof(file)) {
            break;
        }
        // The conversion takes "nan" and "inf" as numbers too; such a sample (a
        // pixel without a measurement) cannot be fitted and would spoil every
        // fit through it, so it is passed over.
        if (!std::isfinite(sample.x) || !std::isfinite(sample.y) || !std::isfinite(sample.phase) ||
            !std::isfinite(sample.height)) {
            continue;
        }
        samples->push_back(sample);
        ++count;
    }
    return count;
}

}  // namespace planefile

}  // namespace tablebuilder
