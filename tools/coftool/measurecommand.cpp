// coftool measure: the recordings of one measurement decoded, corrected and
// applied in one go, every output beside a record of the table and settings.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "cloudinput.h"
#include "evaluate.h"
#include "lateralcommands.h"
#include "libraries.h"
#include "maps.h"
#include "provenance.h"
#include "recordingcommands.h"
#include "recordingset.h"
#include "ripplefile.h"
#include "uncertaintycommands.h"
#include "uncertaintymodel.h"

namespace coftool {

// The file names listed here appear again as literals in MeasureCommand, so renaming an output or
// changing a default means editing both places.
const char kMeasureHelp[] =
    "usage: coftool measure --table FILE.cof --out-dir DIR [--fringes F1,F2,...]\n"
    "                       [--lateral FILE] [--ripple FILE] [--sigma] [--range]\n"
    "                       [--min-modulation M] RECORDING...\n"
    "\n"
    "One measurement in one go: the recordings of one position (coarsest count\n"
    "first, as coftool phase takes them) decoded, the ripple taken out, the table\n"
    "applied, and written to DIR (made when missing):\n"
    "\n"
    "  height.npy      the heights (mm, NaN where there is none)\n"
    "  modulation.npy  |z| of the finest recording\n"
    "  cloud.ply       with --lateral: the metric cloud (X, Y, Z in mm)\n"
    "  sigma.npy       with --sigma: each height's standard uncertainty (mm)\n"
    "  range.npy       with --range: how far outside the planes' range (mm)\n"
    "  measure.json    the table's path and checksum, the settings, the inputs and\n"
    "                  the outputs, and what the decoding and range check found\n"
    "\n"
    "--sigma and --range need the table's uncertainty model (coftool\n"
    "uncertainty) beside it; the phase noise is measured from the modulation.\n"
    "--fringes defaults to 1 for one recording.  No output replaces an input.\n";

namespace {

// An existing folder is accepted as it is, also through a symbolic link, since stat follows links.
// Only the last part of the path is created: for a/b with a missing, mkdir fails and its errno
// text becomes the error.
bool MakeFolder(const std::string& path, std::string* error) {
    struct stat s;
    if (::stat(path.c_str(), &s) == 0) {
        if (S_ISDIR(s.st_mode))
            return true;
        *error = path + ": not a folder";
        return false;
    }
    // Reached on any stat failure, not just a missing path; if the cause was something else, such
    // as a denied parent folder, mkdir normally fails too and reports it. The umask narrows the
    // 0777.
    if (::mkdir(path.c_str(), 0777) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Width becomes cols and height becomes rows, so a 640 x 480 image gives rows 480 and cols 640.
// The values are copied: later changes to the source vector do not reach the map.
Map MapOf(int width, int height, const std::vector<float>& values) {
    Map m;
    m.rows = static_cast<std::size_t>(height);
    m.cols = static_cast<std::size_t>(width);
    m.values.assign(values.begin(), values.end());
    return m;
}

// The separator goes before each item but the first, so an empty list gives "[]" and two items
// give ["a", "b"].
std::string JsonList(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        s += (i ? ", " : "") + JsonString(items[i]);
    return s + "]";
}

}  // namespace

// Runs in a fixed order: arguments, folder, output checks, reading, computing, writing. Usage
// errors return before anything touches the disk, and the output checks come before the slow
// decoding. Failures after MakeFolder leave the folder in place, and those during writing also
// leave the outputs already written.
int MeasureCommand(int argc, char** argv) {
    const char* cmd = "measure";
    const Parsed p = ParseArgs(argc, argv,
                               {{"--table", 1}, {"--out-dir", 1}, {"--fringes", 1}, {"--lateral", 1},
                                {"--ripple", 1}, {"--sigma", 0}, {"--range", 0},
                                {"--min-modulation", 1}});
    if (p.help)
        return Help(kMeasureHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    const auto* tableOption = p.Option("--table");
    const auto* dirOption = p.Option("--out-dir");
    if (!tableOption || !dirOption)
        return Usage(cmd, "--table FILE.cof and --out-dir DIR are required");
    if (p.positional.empty())
        return Usage(cmd, "expected the recordings of the measurement");
    const std::vector<std::string>& files = p.positional;
    // Holds one count per recording in the same order, so --fringes 1,8,64 needs exactly three
    // files. The size test below covers the default too, which has one count for one file.
    std::vector<int> fringes;
    if (const auto* f = p.Option("--fringes")) {
        if (!ParseCounts(f->at(0), &fringes))
            return Usage(cmd, "--fringes takes whole numbers from 1 to 1000000 separated by commas");
    } else if (files.size() == 1) {
        fringes = {1};
    } else {
        return Usage(cmd, "--fringes is needed for more than one recording");
    }
    if (fringes.size() != files.size())
        return Usage(cmd, "--fringes names " + std::to_string(fringes.size()) + " counts for " +
                              std::to_string(files.size()) + " recordings");
    recordings::DecodeOptions options;
    // The modulation is needed later for modulation.npy, for the uncertainty and for the cloud.
    options.keepModulation = true;
    if (const auto* m = p.Option("--min-modulation")) {
        // Written as !(x > 0) rather than x <= 0 so that NaN is refused along with zero and
        // negative numbers.
        if (!ParseDouble(m->at(0).c_str(), &options.minModulation) || !(options.minModulation > 0))
            return Usage(cmd, "--min-modulation takes a positive number");
    }
    const std::string& tablePath = tableOption->at(0);
    const std::string& dir = dirOption->at(0);
    const auto* lateralOption = p.Option("--lateral");
    const auto* rippleOption = p.Option("--ripple");
    // The sigma and range paths stay empty unless asked for; the list of outputs and the record
    // test for that emptiness.
    UncertaintyRequest uncertain;
    uncertain.table = tablePath;
    if (p.Option("--sigma"))
        uncertain.sigma = dir + "/sigma.npy";
    if (p.Option("--range"))
        uncertain.range = dir + "/range.npy";

    std::vector<std::string> inputs = files;
    inputs.push_back(tablePath);
    if (lateralOption)
        inputs.push_back(lateralOption->at(0));
    if (rippleOption)
        inputs.push_back(rippleOption->at(0));
    // The model file is never named on the command line but is read all the same, so it joins the
    // inputs that outputs are checked against.
    if (uncertain.Wanted())
        inputs.push_back(uncertainty::ModelPathOf(tablePath));
    const std::string heightPath = dir + "/height.npy", modulationPath = dir + "/modulation.npy";
    const std::string cloudPath = dir + "/cloud.ply", recordPath = dir + "/measure.json";
    // This list serves twice: for the check against the inputs and as "outputs" in measure.json,
    // which therefore names itself. A new output must be added here to get both.
    std::vector<std::string> outputs = {heightPath, modulationPath, recordPath};
    if (lateralOption)
        outputs.push_back(cloudPath);
    for (const std::string* o : {&uncertain.sigma, &uncertain.range}) {
        if (!o->empty())
            outputs.push_back(*o);
    }
    std::string error;
    if (!MakeFolder(dir, &error))
        return Failure(cmd, error);
    // All inputs are registered before the first output is checked, as an output must be compared
    // with the whole set. When a check fails, the status it set becomes the result of the command.
    CommandFiles kept;
    for (const std::string& in : inputs)
        kept.Input(in);
    int status = kOk;
    for (const std::string& o : outputs) {
        if (!kept.Output(cmd, o, &status))
            return status;
    }

    tablebuilder::coefficientfile::Table table;
    if (!tablebuilder::coefficientfile::Read(tablePath, &table, &error))
        return Failure(cmd, error);
    // Stays default-constructed without --ripple, yet Correct below runs in either case, so a
    // default Ripple has to leave the phase as it is.
    ripple::Ripple ripple;
    if (rippleOption && !ripple::ReadRippleFile(rippleOption->at(0), &ripple, &error))
        return Failure(cmd, error);
    recordings::PhaseMap map;
    if (!recordings::DecodeFiles(files, fringes, options, &map, &error))
        return Failure(cmd, error);
    // Both sides are compared, not the pixel count: 640 x 480 and 480 x 640 have equally many
    // pixels but do not match.
    if (map.width != table.Width() || map.height != table.Height()) {
        return Failure(cmd, "the recordings are " + std::to_string(map.width) + " x " +
                                std::to_string(map.height) + " pixels but the table " +
                                std::to_string(table.Width()) + " x " + std::to_string(table.Height()));
    }
    // Works in place and must come before MapOf copies the phase; done later, the heights and
    // uncertainties would be computed from uncorrected values.
    ripple.Correct(map.phase.data(), map.phase.size());
    Provenance made;
    made.command = "measure";
    made.table = tablePath;
    made.tableCrc32 = TableChecksum(table);
    std::string counts;
    for (std::size_t i = 0; i < fringes.size(); ++i)
        counts += (i ? "," : "") + std::to_string(fringes[i]);
    // Settings are kept as name and value pairs in this order. The counts form one text such as
    // "1,8,64", while "recording" repeats once per file.
    made.settings.push_back({"fringes", counts});
    for (const std::string& f : files)
        made.settings.push_back({"recording", f});
    if (options.minModulation > 0)
        made.settings.push_back({"min_modulation", Number(options.minModulation)});
    if (lateralOption)
        made.settings.push_back({"lateral", lateralOption->at(0)});
    if (rippleOption)
        made.settings.push_back({"ripple", rippleOption->at(0)});
    // Only a pointer is stored, so made has to be complete by now and must outlive the uses of
    // uncertain.
    uncertain.made = &made;
    // Adds the quantity to a copy, at the front, so that one output's label does not turn up in
    // the record of the next or in the cloud's.
    auto described = [&](const char* quantity) {
        Provenance one = made;
        one.settings.insert(one.settings.begin(), {"quantity", quantity});
        return ProvenanceJson(one);
    };
    const Map phase = MapOf(map.width, map.height, map.phase);
    const Map modulation = MapOf(map.width, map.height, map.modulation);
    std::vector<float> heights = EvaluateHeights(table, phase, nullptr);
    std::vector<float> sigma;
    std::vector<unsigned char> outOfRange;
    // Without --sigma or --range the call is skipped, and sigma and outOfRange stay empty, which
    // the code below reads as "not computed". It runs before the first map is written, so a
    // missing or unsuitable model stops the command with no height.npy written.
    if (uncertain.Wanted() && !ApplyUncertainty(uncertain, table, phase, &modulation, nullptr, &heights, &sigma, &outOfRange, &error)) {
        return Failure(cmd, error);
    }
    const std::size_t rows = phase.rows, cols = phase.cols;
    if (!WriteMap(heightPath, rows, cols, heights.data(), &error, described("height [mm]")) ||
        !WriteMap(modulationPath, rows, cols, map.modulation.data(), &error,
                  described("modulation of the finest recording"))) {
        return Failure(cmd, error);
    }
    if (lateralOption) {
        PointOutputs points;
        points.ply = cloudPath;
        points.lateral = lateralOption->at(0);
        points.modulation = &modulation;
        // The optional columns are passed as null when their vectors are empty. The pointers refer
        // to local vectors, which live past WritePoints.
        points.sigma = sigma.empty() ? nullptr : &sigma;
        points.outOfRange = outOfRange.empty() ? nullptr : &outOfRange;
        points.provenance = ProvenanceLines(made);
        if (!WritePoints(points, rows, cols, heights, &error))
            return Failure(cmd, error);
    }
    std::size_t withHeight = 0, flagged = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        withHeight += std::isfinite(heights[i]) ? 1 : 0;
        // The emptiness test comes first because outOfRange may not be indexed when it was not
        // computed. A flagged pixel counts whether or not its height is finite.
        flagged += !outOfRange.empty() && outOfRange[i] ? 1 : 0;
    }
    // Separate from counts above: this one is pasted between brackets as a JSON array of numbers,
    // giving [1, 8, 64].
    std::string countList;
    for (std::size_t i = 0; i < fringes.size(); ++i)
        countList += (i ? ", " : "") + std::to_string(fringes[i]);
    std::string json = "{\"kind\": \"fringecal-measure\", \"version\": 1,\n";
    json += " \"tool\": " + JsonString(std::string("coftool ") + CALIB_VERSION) + ",\n";
    json += " \"table\": " + JsonString(tablePath) + ", \"table_crc32\": " +
            JsonString(uncertainty::ChecksumText(made.tableCrc32)) + ",\n";
    // Options that were not given are written as null rather than left out, so each record has the
    // same keys.
    json += " \"settings\": {\"fringes\": [" + countList + "], \"min_modulation\": " +
            (options.minModulation > 0 ? JsonNumber(options.minModulation) : std::string("null")) +
            ", \"lateral\": " + (lateralOption ? JsonString(lateralOption->at(0)) : "null") +
            ", \"ripple\": " + (rippleOption ? JsonString(rippleOption->at(0)) : "null") +
            ", \"sigma\": " + (uncertain.sigma.empty() ? "false" : "true") +
            ", \"range\": " + (uncertain.range.empty() ? "false" : "true") + "},\n";
    json += " \"recordings\": " + JsonList(files) + ",\n";
    json += " \"outputs\": " + JsonList(outputs) + ",\n";
    // Here null means that no range flags were computed, whereas 0 means that they were and no
    // pixel was outside.
    json += " \"pixels\": " + std::to_string(heights.size()) + ", \"with_height\": " +
            std::to_string(withHeight) + ", \"repaired\": " + std::to_string(map.report.repaired) +
            ", \"refused\": " + std::to_string(map.report.refused) +
            ", \"out_of_range\": " + (outOfRange.empty() ? std::string("null") : std::to_string(flagged)) +
            "}\n";
    // Written last, after every output it lists, so a run that fails earlier writes no record.
    if (!WriteText(recordPath, json, &error))
        return Failure(cmd, error);
    std::printf("measured          %zu of %zu pixels with a height, written to %s\n", withHeight,
                heights.size(), dir.c_str());
    return kOk;
}

}  // namespace coftool
