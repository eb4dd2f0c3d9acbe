/*
 * Picks the smallest setting of a sweep that does about as well as the best one. The spread of the
 * best setting's rms over its interior planes gives a standard error, which widens the best rms
 * into a limit. The settings under that limit then compete on size alone, and the reason is put
 * into words.
 */
#include "recommendation.h"

#include <cmath>
#include <cstdio>

namespace validation {

Recommendation Recommend(const std::vector<Result>& results) {
    Recommendation out;
    out.best = BestSetting(results);
    if (out.best < 0)
        return out;
    const Result& best = results[static_cast<std::size_t>(out.best)];
    std::vector<double> rms;
    for (const PlaneResult& p : best.planes) {
        if (p.role == Role::Interior && p.stats.count > 0 && std::isfinite(p.stats.rms))
            rms.push_back(p.stats.rms);
    }
    out.planes = static_cast<int>(rms.size());
    // Rms values of 0.010, 0.012 and 0.014 deviate by 0.002, which over the root of 3 gives
    // 0.00115. Dividing by the count less one needs two planes; with fewer the error stays 0.
    if (rms.size() >= 2) {
        double mean = 0.0;
        for (double v : rms)
            mean += v;
        mean /= static_cast<double>(rms.size());
        double squares = 0.0;
        for (double v : rms)
            squares += (v - mean) * (v - mean);
        const double deviation = std::sqrt(squares / static_cast<double>(rms.size() - 1));
        out.standardError = deviation / std::sqrt(static_cast<double>(rms.size()));
    }
    const double limit = best.heldout.rms + out.standardError;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        // Written as a negated comparison so that a NaN rms is refused too.
        if (!r.fitted || !(r.heldout.rms <= limit))
            continue;
        if (out.recommended < 0)
            out.recommended = static_cast<int>(i);
        const Result& chosen = results[static_cast<std::size_t>(out.recommended)];
        // Strict comparisons keep the earlier of two settings equal in order and intp.
        if (r.order < chosen.order || (r.order == chosen.order && r.intp < chosen.intp))
            out.recommended = static_cast<int>(i);
    }
    // The index is valid here because the best setting passes the limit itself, the standard error
    // being no less than 0, provided it is fitted.
    const Result& chosen = results[static_cast<std::size_t>(out.recommended)];
    char text[400];
    if (out.recommended == out.best) {
        std::snprintf(text, sizeof text,
                      "no smaller setting comes within one standard error (%.4f mm, over %d "
                      "held-out planes) of the best held-out rms",
                      out.standardError, out.planes);
    } else {
        std::snprintf(text, sizeof text,
                      "the smallest setting (fewest coefficients, then fewest surface terms) "
                      "whose held-out rms %.4f mm is within one standard error (%.4f mm, over %d "
                      "held-out planes) of the best's %.4f mm",
                      chosen.heldout.rms, out.standardError, out.planes, best.heldout.rms);
    }
    out.reason = text;
    return out;
}

}  // namespace validation
