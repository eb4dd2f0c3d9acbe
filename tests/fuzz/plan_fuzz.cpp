// Fuzz target: the acceptance plan's parser on arbitrary text.
//
// Besides the sanitizers' checks: a refusal names its line; a plan that parses
// has at least one position, each on a line of its own in rising order, with a
// cloud path in the plan's folder (or absolute), positive sizes where its
// artefact has them, and limits that are either absent or not negative.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "acceptanceplan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    acceptance::Plan plan;
    std::string error;
    if (!acceptance::ParsePlan(text, "dir", &plan, &error)) {
        if (error.compare(0, 5, "line ") != 0)
            std::abort();
        return 0;
    }
    if (plan.positions.empty())
        std::abort();
    int last = 1;
    for (const acceptance::Position& p : plan.positions) {
        const bool absolute = p.cloud[0] == '/';
        if (p.line <= last || p.cloud.empty() ||
            p.path != (absolute ? p.cloud : "dir/" + p.cloud))
            std::abort();
        const bool sized = p.artefact != acceptance::Artefact::Plate;
        const bool bar = p.artefact == acceptance::Artefact::BallBar;
        if (sized != (p.diameter > 0.0 && std::isfinite(p.diameter)) ||
            bar != (p.distance > 0.0 && std::isfinite(p.distance)))
            std::abort();
        last = p.line;
    }
    for (double limit : plan.limits) {
        if (!std::isnan(limit) && !(limit >= 0.0))
            std::abort();
    }
    return 0;
}
