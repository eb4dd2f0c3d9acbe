/*
 * Finds the planes whose held-out rms stands far above the others' and lists their worst samples.
 * The median rms sets the scale, and a plane must also come near the largest rms to be reported.
 * Results and planes are matched by position, so both must be in the same order. The plane's file
 * is read again only to give line numbers.
 */
#include "standouts.h"

#include <algorithm>
#include <cmath>

#include "screening.h"

namespace validation {

namespace {

constexpr double kStandoutRatio = 4.0;
constexpr std::size_t kWorstSamples = 5;

}  // namespace

std::vector<Standout> Standouts(const std::vector<Plane>& planes, const Result& r) {
    std::vector<double> all;
    for (const PlaneResult& pr : r.planes) {
        if (pr.stats.count > 0 && std::isfinite(pr.stats.rms))
            all.push_back(pr.stats.rms);
    }
    std::vector<Standout> out;
    // With two values the median is their mean, which neither can exceed fourfold.
    if (all.size() < 3)
        return out;
    std::sort(all.begin(), all.end());
    const double median = all.size() % 2 ? all[all.size() / 2]
                                         : 0.5 * (all[all.size() / 2 - 1] + all[all.size() / 2]);
    for (std::size_t k = 0; k < r.planes.size() && k < planes.size(); ++k) {
        const PlaneResult& pr = r.planes[k];
        // For rms values 1, 1, 1, 5 and 12 the median is 1: 5 passes the ratio but is less than
        // half of 12, so only 12 is reported. The negated tests also drop a NaN rms.
        if (!(pr.stats.rms > kStandoutRatio * median) || !(2.0 * pr.stats.rms >= all.back()) ||
            pr.errors.empty())
            continue;
        Standout o;
        o.plane = pr.plane;
        o.path = planes[k].path;
        o.rms = pr.stats.rms;
        o.ratio = median > 0 ? pr.stats.rms / median : INFINITY;
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < pr.errors.size(); ++i) {
            // NaN would break the ordering that partial_sort relies on.
            if (std::isfinite(pr.errors[i]))
                order.push_back(i);
        }
        const std::size_t n = std::min(kWorstSamples, order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
                          order.end(), [&](std::size_t a, std::size_t b) {
                              return std::fabs(pr.errors[a]) > std::fabs(pr.errors[b]);
                          });
        // The lines of the file, where they can be told for these samples.
        screening::NumberedPlane numbered;
        std::string error;
        // Line numbers are used only when the file yields as many samples as were loaded;
        // otherwise each line is reported as 0.
        const bool lines = screening::ReadNumberedPlane(o.path, &numbered, &error) &&
                           numbered.lines.size() == planes[k].samples.size();
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t i = order[j];
            WorstSample w;
            // Samples are counted from 1 in the report, while i indexes errors, samples and lines
            // alike from 0.
            w.sample = i + 1;
            w.line = lines ? numbered.lines[i] : 0;
            w.x = planes[k].samples[i].x;
            w.y = planes[k].samples[i].y;
            w.error = pr.errors[i];
            o.worst.push_back(w);
        }
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace validation
