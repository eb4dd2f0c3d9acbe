/*
 * Groups the entries of a recordings manifest into positions, one for each height, and decodes a
 * position's recordings into a phase map. RecordingSetFromManifest makes sure that all positions
 * have the same fringe counts, so DecodePosition can work on any one of them by index. DecodeFiles
 * does the same for a plain list of files; both go through ReadAndDecode, which puts the manifest
 * line, if there is one, before its messages. SamplePlane and WritePlaneFile then thin out a phase
 * map and save it as text.
 */
#include "recordingset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "replacefile.h"

namespace recordings {

namespace {

std::string CountList(const std::vector<int>& fringes) {
    std::string list;
    for (int f : fringes)
        list += (list.empty() ? "" : ",") + std::to_string(f);
    return list;
}

// For messages only: heights that differ after the ninth digit look alike here but are still
// separate positions.
std::string HeightText(double height) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", height);
    return text;
}

// Reads recordings (coarsest first); where names the source of each for
// messages.
bool ReadAndDecode(const std::vector<std::string>& files, const std::vector<std::string>& where,
                   const std::vector<int>& fringes, const DecodeOptions& options, PhaseMap* map,
                   std::string* error) {
    // Checked before any file is opened, so wrong counts cost no reading.
    const std::string problem = FringeCountProblem(fringes, options.heterodyne);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    // Sized once and kept until the decoding is done, because images holds bare pointers into
    // these recordings. Growing this vector in the loop could leave them dangling.
    std::vector<Recording> recordings(files.size());
    std::vector<ComplexImage> images;
    for (std::size_t j = 0; j < files.size(); ++j) {
        std::string why;
        // The reader's reason already starts with the path, so only the manifest place goes before
        // it; the size message below has to add the path itself.
        if (!ReadRecording(files[j], &recordings[j], &why)) {
            *error = where[j] + why;
            return false;
        }
        // The first recording sets the size for the rest; compared with itself it passes.
        if (recordings[j].width != recordings[0].width || recordings[j].height != recordings[0].height) {
            *error = where[j] + files[j] + ": " + std::to_string(recordings[j].width) + " x " +
                     std::to_string(recordings[j].height) + " pixels, but " + files[0] + " has " +
                     std::to_string(recordings[0].width) + " x " + std::to_string(recordings[0].height);
            return false;
        }
        ComplexImage image;
        image.pixels = recordings[j].pixels.data();
        // A null pointer stands for a recording without a mask block.
        image.mask = recordings[j].mask.empty() ? nullptr : recordings[j].mask.data();
        images.push_back(image);
    }
    return DecodePhase(recordings[0].width, recordings[0].height, images, fringes, options, map, error);
}

}  // namespace

// Built on the first call and shared from then on. The order of the columns matters:
// RecordingSetFromManifest takes the height and the fringe count from an entry's numbers by index.
const ManifestSchema& RecordingsSchema() {
    static const ManifestSchema schema = [] {
        ManifestSchema s;
        s.kind = "recordings";
        s.version = 1;
        s.forms = {"plain", "heterodyne"};
        s.columns = {{"HEIGHT", ColumnKind::Number}, {"FRINGES", ColumnKind::Count}, {"FILE", ColumnKind::Path}};
        return s;
    }();
    return schema;
}

// Needs at least one entry, since the first position is the model for the others. The set is
// replaced only on success.
bool RecordingSetFromManifest(const Manifest& manifest, RecordingSet* set, std::string* error) {
    RecordingSet result;
    result.manifest = manifest.path;
    result.form = manifest.form;
    const auto fail = [&](int line, const std::string& reason) {
        *error = manifest.path + ":" + std::to_string(line) + ": " + reason;
        return false;
    };
    for (const ManifestEntry& entry : manifest.entries) {
        const double height = entry.numbers[0];
        const int fringes = static_cast<int>(entry.numbers[1]);
        // Heights are compared exactly: 2.5 and 2.50 are the same number and share a position,
        // while 2.5 and 2.5001 make two. Positions stay in the order in which their heights first
        // appear.
        auto position = std::find_if(result.positions.begin(), result.positions.end(),
                                     [&](const Position& p) { return p.height == height; });
        if (position == result.positions.end()) {
            result.positions.emplace_back();
            position = result.positions.end() - 1;
            position->height = height;
        }
        // fringes, files and lines run in parallel, so the index of the equal count also gives the
        // line that had it first.
        for (std::size_t k = 0; k < position->fringes.size(); ++k) {
            if (position->fringes[k] == fringes) {
                return fail(entry.line, "height " + HeightText(height) + " has fringe count " +
                                            std::to_string(fringes) + " already on line " +
                                            std::to_string(position->lines[k]));
            }
        }
        // Kept coarsest first.
        const auto at = std::upper_bound(position->fringes.begin(), position->fringes.end(), fringes);
        // Taken before the insertion, which makes the iterator invalid, and used to keep all three
        // lists in step. Adding 8 to the counts 1, 64 gives k = 1 and so 1, 8, 64.
        const auto k = at - position->fringes.begin();
        position->fringes.insert(at, fringes);
        position->files.insert(position->files.begin() + k, entry.resolved);
        position->lines.insert(position->lines.begin() + k, entry.line);
    }
    const Position& first = result.positions.front();
    // Checking one position is enough, because the loop below requires the others to have equal
    // counts.
    const std::string problem = FringeCountProblem(first.fringes, result.form == "heterodyne");
    if (!problem.empty())
        return fail(first.lines.front(), "height " + HeightText(first.height) + ": " + problem);
    for (const Position& p : result.positions) {
        // Both lists are sorted, so the order of the lines in the manifest makes no difference.
        if (p.fringes != first.fringes) {
            // The lines are sorted by fringe count, not by number, so the position's earliest line
            // has to be searched for.
            return fail(*std::min_element(p.lines.begin(), p.lines.end()),
                        "height " + HeightText(p.height) + " has the fringe counts " + CountList(p.fringes) +
                            ", but height " + HeightText(first.height) + " (line " +
                            std::to_string(first.lines.front()) + ") has " + CountList(first.fringes) +
                            ": every position needs the same counts");
        }
    }
    *set = std::move(result);
    return true;
}

bool ReadRecordingSet(const std::string& path, RecordingSet* set, std::string* error) {
    Manifest manifest;
    if (!ReadManifest(path, RecordingsSchema(), true, &manifest, error))
        return false;
    return RecordingSetFromManifest(manifest, set, error);
}

bool DecodePosition(const RecordingSet& set, std::size_t index, const DecodeOptions& options,
                    PhaseMap* map, std::string* error) {
    // An index out of range throws std::out_of_range instead of returning false.
    const Position& p = set.positions.at(index);
    std::vector<std::string> where;
    for (int line : p.lines)
        where.push_back(set.manifest + ":" + std::to_string(line) + ": ");
    DecodeOptions asSet = options;
    // The manifest's form overrides the caller's choice, so the counts are decoded by the rule
    // they were checked against.
    asSet.heterodyne = set.form == "heterodyne";
    return ReadAndDecode(p.files, where, p.fringes, asSet, map, error);
}

// The files are used in the order given, so they must come coarsest first. The options apply as
// they are, including heterodyne.
bool DecodeFiles(const std::vector<std::string>& files, const std::vector<int>& fringes,
                 const DecodeOptions& options, PhaseMap* map, std::string* error) {
    if (files.size() != fringes.size()) {
        *error = std::to_string(files.size()) + " recordings for " + std::to_string(fringes.size()) +
                 " fringe counts";
        return false;
    }
    // One empty prefix for each file, because ReadAndDecode looks up where by the file's index.
    return ReadAndDecode(files, std::vector<std::string>(files.size()), fringes, options, map, error);
}

std::vector<PlaneSample> SamplePlane(const PhaseMap& map, int step) {
    std::vector<PlaneSample> samples;
    // A step of 0 would never advance the loops below, so such steps give no samples.
    if (step < 1)
        return samples;
    // Starting at half a step centres the grid: with step 10, a map 25 wide is sampled at columns
    // 5 and 15.
    for (int r = step / 2; r < map.height; r += step) {
        for (int c = step / 2; c < map.width; c += step) {
            const float phase = map.phase[static_cast<std::size_t>(r) * static_cast<std::size_t>(map.width) +
                                          static_cast<std::size_t>(c)];
            // Pixels with a NaN or infinite phase leave a gap, so there may be fewer samples than
            // grid points.
            if (std::isfinite(phase))
                samples.push_back({c, r, phase});
        }
    }
    return samples;
}

// Writes one line for each sample, with column, row, phase and height, the height being the same
// on every line.
bool WritePlaneFile(const std::string& path, const std::vector<PlaneSample>& samples, double height,
                    std::string* error) {
    std::string text;
    text.reserve(samples.size() * 40);
    char line[128];
    for (const PlaneSample& s : samples) {
        // Nine significant digits are enough to restore a float phase exactly. The longest
        // possible line is well under 128 characters, so n is the length really written.
        const int n = std::snprintf(line, sizeof line, "%d %d %.9g %.9g\n", s.column, s.row, s.phase, height);
        text.append(line, static_cast<std::size_t>(n));
    }
    std::string why;
    if (!replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), text.data(), text.size(), &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace recordings
