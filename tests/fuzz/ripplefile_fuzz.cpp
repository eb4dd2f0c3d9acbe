// Fuzz target: the ripple file's reader on arbitrary text.
//
// Besides the sanitizers' checks: a ripple that is read can be taken out (its
// harmonics distinct multiples from 1 to kMostHarmonics with finite terms), and
// taking it out of finite phases gives finite phases that put the ripple back
// to the measured ones.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rippleestimate.h"
#include "ripplefile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ripple::Ripple r;
    std::string error;
    if (!ripple::ParseRipple(text, &r, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    if (!r.NotInvertible().empty())
        std::abort();
    for (std::size_t i = 0; i < r.harmonics.size(); ++i) {
        const ripple::Harmonic& h = r.harmonics[i];
        if (h.k < 1 || h.k > ripple::kMostHarmonics || !std::isfinite(h.sine) ||
            !std::isfinite(h.cosine))
            std::abort();
        for (std::size_t j = 0; j < i; ++j) {
            if (r.harmonics[j].k == h.k)
                std::abort();
        }
    }
    for (double measured : {-40.0, -1.0, 0.0, 0.5, 3.0, 100.0}) {
        const double t = r.TruePhase(measured);
        if (!std::isfinite(t) || std::fabs(t + r.At(t) - measured) > 1e-6)
            std::abort();
    }
    return 0;
}
