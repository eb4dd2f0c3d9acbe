/*
 * Writes one evaluated map's results in a fixed order: the uncertainty first, since it may clip
 * the heights, then the height file, the points, and last the errors against the truth. The later
 * steps read the same height buffer, so clipped values reach files and statistics alike. One
 * provenance record is built up front and varied by copies. A failing step returns at once and
 * leaves in place what was written before it.
 */
#include "applyoutputs.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli.h"
#include "lateralcommands.h"
#include "provenance.h"

namespace coftool {

int WriteApplyOutputs(const ApplyOutputs& o, const LoadedTable& loaded, AppliedMap map,
                      std::string* error) {
    const tablebuilder::coefficientfile::Table& table = loaded.table;
    FloatMap& heights = *map.heights;
    const std::size_t rows = heights.rows, cols = heights.cols;
    const bool cloud = !o.ply.empty();
    const bool points = cloud || !o.xyz.empty();
    // Works on a copy, because the caller's outputs are const and the request still needs the
    // table's path and, further down, a pointer to the provenance.
    UncertaintyRequest uncertain = o.uncertain;
    uncertain.table = o.table;
    // Which table and inputs made the outputs, where their formats have room
    // (a .npy file has none: the table's checksum is then not needed).
    const bool described = points || uncertain.Wanted() ||
                           (!o.heights.empty() && MapFormatOf(o.heights) == MapFormat::Tiff) ||
                           (!o.errors.empty() && MapFormatOf(o.errors) == MapFormat::Tiff);
    Provenance made;
    made.command = "apply";
    made.table = o.table;
    made.tableCrc32 = described ? TableChecksum(table, loaded.coefficients) : 0;
    made.settings.push_back({"phase", o.phase});
    if (!o.mask.empty())
        made.settings.push_back({"mask", o.mask});
    if (!o.lateral.empty())
        made.settings.push_back({"lateral", o.lateral});
    else if (cloud)
        made.settings.push_back({"pixel_size", Number(o.sx) + " " + Number(o.sy)});
    if (!o.ripple.empty())
        made.settings.push_back({"ripple", o.ripple});
    // The heights get their own copy with the quantity in front, so that made itself stays without
    // one: the points and the uncertainty take it as it is, and the errors add a different
    // quantity.
    Provenance heightsMade = made;
    heightsMade.settings.insert(heightsMade.settings.begin(), {"quantity", "height [mm]"});
    std::vector<float> sigma;
    std::vector<unsigned char> outOfRange;
    Map* mask = map.mask ? &map.mask->Values() : nullptr;
    Map* modulation = map.modulation ? &map.modulation->Values() : nullptr;
    if (uncertain.Wanted()) {
        uncertain.made = &made;
        // The heights pass through a vector for the uncertainty step. Copying back before the
        // first save makes the saved map, the points and the error statistics agree; on failure
        // the heights stay as evaluated and no height file is written.
        std::vector<float> clipped(heights.data(), heights.data() + heights.size());
        if (!ApplyUncertainty(uncertain, table, map.phase->Values(), modulation, mask, &clipped,
                              &sigma, &outOfRange, error)) {
            return kBadInput;
        }
        std::copy(clipped.begin(), clipped.end(), heights.data());
    }
    if (!o.heights.empty() &&
        !SaveFloatMap(o.heights, rows, cols, heights.data(), error,
                      described ? ProvenanceJson(heightsMade) : std::string())) {
        return kBadInput;
    }
    if (points) {
        PointOutputs p;
        p.ply = o.ply;
        p.xyz = o.xyz;
        p.lateral = o.lateral;
        p.sx = o.sx;
        p.sy = o.sy;
        p.modulation = modulation;
        p.truthRays = o.truthRays;
        // An empty vector means that there are no such values, which the points are told with a
        // null pointer.
        p.sigma = sigma.empty() ? nullptr : &sigma;
        p.outOfRange = outOfRange.empty() ? nullptr : &outOfRange;
        p.provenance = ProvenanceLines(made);
        if (!WritePoints(p, rows, cols,
                         std::vector<float>(heights.data(), heights.data() + heights.size()),
                         error))
            return kBadInput;
    }
    if (!map.truth)
        return kOk;

    std::vector<float> errors;
    ErrorStats stats = CompareHeights(heights.data(), heights.size(), map.truth->Values(), mask,
                                      o.errors.empty() ? nullptr : &errors);
    Provenance errorsMade = made;
    errorsMade.settings.insert(errorsMade.settings.begin(), {"quantity", "height - truth [mm]"});
    errorsMade.settings.push_back({"truth", o.truth});
    // Saved before the count of valid pixels is checked, so a map without any still leaves its
    // error file although the call then returns kBadInput.
    if (!o.errors.empty() && !SaveFloatMap(o.errors, rows, cols, errors.data(), error,
                                           described ? ProvenanceJson(errorsMade) : std::string())) {
        return kBadInput;
    }
    std::printf("valid pixels      %zu of %zu\n", stats.validPixels, stats.totalPixels);
    if (stats.validPixels == 0) {
        *error = "no valid pixels to compare (mask zero or values not finite)";
        return kBadInput;
    }
    std::printf("rms error         %s\n", Number(stats.rms).c_str());
    std::printf("p99 |error|       %s\n", Number(stats.p99).c_str());
    std::printf("max |error|       %s\n", Number(stats.maxAbs).c_str());
    return kOk;
}

}  // namespace coftool
