/*
 * Builds the uncertainty model of a table from its calibration planes, and applies such a model to
 * the heights that a phase map gave. UncertaintyCommand checks the arguments and the output path,
 * reads the table and the planes, then builds and writes the model. ReadPlaneSamples brings plane
 * files and recordings into one form, so the model's builder need not know where samples came
 * from. ApplyUncertainty reads the model back, evaluates it for the whole map, clips heights if
 * asked and writes the requested maps.
 */
#include "uncertaintycommands.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "cli.h"
#include "cloudinput.h"
#include "heightuncertainty.h"
#include "recordingset.h"
#include "uncertaintymodel.h"
#include "validation.h"

namespace coftool {

const char kUncertaintyHelp[] =
    "usage: coftool uncertainty PLANEDIR|MANIFEST TABLE.cof --intp I [--out FILE]\n"
    "\n"
    "Writes the uncertainty model of a table: what coftool apply --sigma, --range\n"
    "and --clip need besides the table.  It holds every calibration plane's\n"
    "phase and height surfaces (fitted as the builder fits them, I terms of the\n"
    "phase surface: the table's intp_order) and the phase noise that the planes\n"
    "show over the image, and names the table by its checksum.  PLANEDIR holds\n"
    "plane1.txt ... planeN.txt, a MANIFEST the planes' recordings (decoded on a\n"
    "grid of 8 pixels, as coftool planes does).\n"
    "\n"
    "  --intp I    terms of each plane's phase surface, as the table was built\n"
    "  --out FILE  the model (default: the table's path with its last three\n"
    "              characters replaced by 'unc', as the run log's 'err')\n"
    "\n"
    "Prints the phase noise at the image's centre and corners.  The model is\n"
    "described in docs/uncertainty.md and its format in docs/file-formats.md.\n";

const char kApplyUncertaintyHelp[] =
    "  --sigma FILE     the standard uncertainty of each height in mm (NaN where\n"
    "                   there is no height): phase noise through the pixel's\n"
    "                   slope and the calibration's own uncertainty at that pixel\n"
    "                   and phase; with --modulation the phase noise is k / m, k\n"
    "                   measured on the phase map, otherwise the planes'\n"
    "  --range FILE     how far each phase lies outside the range the planes\n"
    "                   covered at its pixel, in mm (0 inside; the sign: the\n"
    "                   height minus the height at the range's nearer end)\n"
    "  --clip           heights outside that range become NaN\n"
    "  --uncertainty M  the uncertainty model (coftool uncertainty; default: the\n"
    "                   table's path ending in 'unc' in place of 'cof')\n"
    "  A .ply cloud with these gets float sigma, uchar out_of_range and quality\n"
    "  = 1 / sigma.\n";

namespace {

using tablebuilder::planefile::PlaneSample;

// A path that cannot be examined counts as no folder, so ReadPlaneSamples goes on to treat it as a
// manifest.
bool IsFolder(const std::string& path) {
    struct stat s;
    return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

}  // namespace

// The list is emptied first, but a position that fails to decode leaves the planes before it in
// place, so use the result only when this returns true.
bool ReadPlaneSamples(const std::string& path, std::vector<std::vector<PlaneSample>>* planes,
                      std::string* error) {
    planes->clear();
    if (IsFolder(path)) {
        std::vector<validation::Plane> read;
        // A count of 0 takes plane1.txt, plane2.txt and so on up to the first number that is
        // missing.
        if (!validation::ReadPlanes(path, 0, &read, error))
            return false;
        for (validation::Plane& p : read)
            planes->push_back(std::move(p.samples));
        return true;
    }
    recordings::RecordingSet set;
    if (!recordings::ReadRecordingSet(path, &set, error))
        return false;
    for (std::size_t k = 0; k < set.positions.size(); ++k) {
        recordings::PhaseMap map;
        if (!recordings::DecodePosition(set, k, recordings::DecodeOptions(), &map, error))
            return false;
        std::vector<PlaneSample> samples;
        // Step 8 is the grid that the help text promises. Each sample gets the one height of its
        // position, because a recording shows a plane at a single known height.
        for (const recordings::PlaneSample& s : recordings::SamplePlane(map, 8)) {
            samples.push_back(PlaneSample{static_cast<float>(s.column), static_cast<float>(s.row),
                                          static_cast<float>(s.phase),
                                          static_cast<float>(set.positions[k].height)});
        }
        planes->push_back(std::move(samples));
    }
    return true;
}

int UncertaintyCommand(int argc, char** argv) {
    const char* cmd = "uncertainty";
    Parsed p = ParseArgs(argc, argv, {{"--intp", 1}, {"--out", 1}});
    if (p.help)
        return Help(kUncertaintyHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 2)
        return Usage(cmd, "expected a folder of plane files (or a manifest) and a table");
    const std::vector<std::string>* intpText = p.Option("--intp");
    std::size_t intp = 0;
    if (!intpText)
        return Usage(cmd, "--intp I is required (the terms of the planes' phase surfaces)");
    // The upper limit also keeps the later conversion of intp to int within range.
    if (!ParseIndex(intpText->at(0).c_str(), &intp) || intp < 1 || intp > 1000)
        return Usage(cmd, "--intp takes a whole number from 1 to 1000");
    const std::string& tablePath = p.positional[1];
    const std::vector<std::string>* outText = p.Option("--out");
    const std::string out = outText ? outText->at(0) : uncertainty::ModelPathOf(tablePath);
    CommandFiles files;
    for (const std::string& in : p.positional)
        files.Input(in);
    // The output path is settled before any reading or fitting, so a refused path costs no long
    // computation; Output chooses the exit status through its last argument.
    int status = kOk;
    if (!files.Output(cmd, out, &status))
        return status;
    tablebuilder::coefficientfile::Table table;
    std::string error;
    if (!tablebuilder::coefficientfile::Read(tablePath, &table, &error))
        return Failure(cmd, error);
    std::vector<std::vector<PlaneSample>> planes;
    if (!ReadPlaneSamples(p.positional[0], &planes, &error))
        return Failure(cmd, error);
    uncertainty::Model model;
    if (!uncertainty::BuildModel(planes, table, static_cast<int>(intp), &model, &error))
        return Failure(cmd, error);
    if (!uncertainty::WriteModel(out, model, &error))
        return Failure(cmd, error);
    // Pixels are counted from 0, so the far corner is one less than the size: a table 640 wide has
    // its last column at 639 and its centre at 319.5.
    const double w = table.Width() - 1, h = table.Height() - 1;
    auto noise = [&](double x, double y) {
        // The model holds variances, hence the root. A value below zero is raised to zero first,
        // as its root would print as NaN.
        return Number(std::sqrt(std::max(0.0, model.phaseNoise.At(x, y))));
    };
    std::printf("model             %s (table %s, %zu planes)\n", out.c_str(),
                uncertainty::ChecksumText(model.checksum).c_str(), model.planes.size());
    std::printf("phase noise       %s rad at the centre; corners %s, %s, %s, %s\n",
                noise(w / 2, h / 2).c_str(), noise(0, 0).c_str(), noise(w, 0).c_str(),
                noise(0, h).c_str(), noise(w, h).c_str());
    std::printf("height noise      %s mm\n", Number(std::sqrt(model.heightNoise)).c_str());
    return kOk;
}

std::string UncertaintyRequest::ModelPath() const {
    return model.empty() ? uncertainty::ModelPathOf(table) : model;
}

// Heights are clipped in place before the maps are written, so a failed write leaves them already
// changed, and a sigma map may exist without its range map. The sigma and outOfRange outputs are
// assigned only once everything has succeeded.
bool ApplyUncertainty(const UncertaintyRequest& request,
                      const tablebuilder::coefficientfile::Table& table, const Map& phase,
                      const Map* modulation, const Map* mask, std::vector<float>* heights,
                      std::vector<float>* sigma, std::vector<unsigned char>* outOfRange,
                      std::string* error) {
    const std::string modelPath = request.ModelPath();
    uncertainty::Model model;
    if (!uncertainty::ReadModel(modelPath, &model, error)) {
        // The hint is given only when the path was derived from the table's; someone who named a
        // model with --uncertainty already knows the option.
        if (request.model.empty())
            *error += " (make it with coftool uncertainty, or name it with --uncertainty)";
        return false;
    }
    uncertainty::Inputs in;
    // The inputs are bare pointers to the caller's maps and the local model, which therefore have
    // to stay in place until the evaluation returns. A null modulation means that the planes' own
    // phase noise is used.
    in.table = &table;
    in.model = &model;
    in.phase = phase.values.data();
    in.modulation = modulation ? modulation->values.data() : nullptr;
    in.mask = mask ? mask->values.data() : nullptr;
    uncertainty::Result result;
    if (!uncertainty::EvaluateUncertainty(in, &result, error)) {
        *error = modelPath + ": " + *error;
        return false;
    }
    // A pixel that came in without a height gets NaN in both maps. A pixel clipped here loses only
    // its height: its sigma and its distance outside the range stay, so the range map still tells
    // how far off it was. Testing for a missing height first keeps the two cases apart.
    for (std::size_t i = 0; i < heights->size(); ++i) {
        if (!std::isfinite((*heights)[i]))
            result.sigma[i] = result.outside[i] = std::nanf("");
        else if (request.clip && result.outOfRange[i])
            (*heights)[i] = std::nanf("");
    }
    // Each map's provenance: the command's, its quantity and the model.
    auto description = [&](const char* quantity) {
        if (request.made == nullptr)
            return std::string();
        // Working on a copy keeps one map's quantity out of the next map's description and leaves
        // the caller's provenance unchanged.
        Provenance made = *request.made;
        made.settings.insert(made.settings.begin(), {"quantity", quantity});
        made.settings.push_back({"uncertainty", modelPath});
        return ProvenanceJson(made);
    };
    if (!request.sigma.empty() &&
        !WriteMap(request.sigma, phase.rows, phase.cols, result.sigma.data(), error,
                  description("standard uncertainty of the height [mm]"))) {
        return false;
    }
    if (!request.range.empty() &&
        !WriteMap(request.range, phase.rows, phase.cols, result.outside.data(), error,
                  description("height outside the planes' range [mm]"))) {
        return false;
    }
    std::printf("out of range      %zu of %zu pixels with a height%s\n", result.flagged,
                result.heights, request.clip ? " (clipped)" : "");
    // The scale k is measured only when a modulation map turns the noise into k / m, so otherwise
    // there is nothing to print.
    if (modulation)
        std::printf("noise scale k     %s (modulation units)\n", Number(result.noiseScale).c_str());
    *sigma = std::move(result.sigma);
    *outOfRange = std::move(result.outOfRange);
    return true;
}

}  // namespace coftool
