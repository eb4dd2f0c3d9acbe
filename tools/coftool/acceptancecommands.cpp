/*
 * Runs three commands that measure spheres, a flat plate or a whole acceptance plan in point
 * clouds, print the figures and, on request, write them to files. The commands share one order:
 * parse the arguments, check the output paths against the inputs, measure, print, then write the
 * files, so a failed write comes after the figures are already on the screen. Searching, fitting
 * and judging against limits is left to the acceptance functions; the code here checks options,
 * lays out tables and builds the JSON text. The two single-cloud commands go through LoadCloud,
 * while the plan command must read its plan first, because the plan names the clouds that no
 * output may replace.
 */
#include "acceptancecommands.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "acceptancehistory.h"
#include "acceptanceplan.h"
#include "artefactsearch.h"
#include "cli.h"
#include "cloudinput.h"
#include "replacefile.h"

namespace coftool {

// The ranges, the defaults for --count and the JSON keys stated here are written out again in
// SpheresCommand, so a change to one needs the same change in the other.
const char kSpheresHelp[] =
    "usage: coftool spheres CLOUD --diameter D [--count N] [--distance L]\n"
    "                       [--rim DEG] [--json FILE] [--used FILE.npy]\n"
    "\n"
    "Finds the spheres of nominal diameter D in a metric point cloud and gives\n"
    "their probing errors: PF (form), the range of the radial distances of the\n"
    "sphere's points from the fitted sphere, and PS (size), the fitted diameter\n"
    "minus D; with --distance, the sphere-spacing error SD of a ball bar, the\n"
    "distance between the two centres minus L.  Lengths in the cloud's unit\n"
    "(mm).\n"
    "\n"
    "CLOUD is a rows x columns x 3 .npy array (X, Y, Z; NaN where a pixel has\n"
    "no point), an N x 3 .npy array, or a PLY file.  Z must point toward the\n"
    "instrument, as the tables' heights do.  A sphere's points are those within\n"
    "a band of six robust spreads of the fitted sphere, without its rim (where\n"
    "the direction from the centre is more than --rim degrees from +Z, the\n"
    "surface seen nearly edge-on); the fit is least squares on the geometric\n"
    "distances, centre and radius free.  Up to 0.3 % of the points are left out,\n"
    "those that narrow the range most, and their count is reported.\n"
    "\n"
    "  --diameter D     the calibrated diameter (required)\n"
    "  --count N        how many spheres to find (default 1, or 2 with --distance)\n"
    "  --distance L     the calibrated distance of a ball bar's two centres\n"
    "  --rim DEG        where the rim begins (default 75)\n"
    "  --json FILE      also write {\"kind\": \"fringecal-spheres\", \"version\": 1,\n"
    "                   \"spheres\": [{\"centre\": [X, Y, Z], \"diameter\",\n"
    "                   \"form_error\", \"size_error\", \"points\", \"left_out\"}],\n"
    "                   \"spacing_error\", \"distance\", \"calibrated_distance\"}\n"
    "                   (the last three with --distance; distance is the\n"
    "                   centres' measured distance)\n"
    "  --used FILE.npy  the points each sphere's figures used: N x 4 float64\n"
    "                   (X, Y, Z, the sphere's index from 0)\n"
    "\n"
    "Where more spheres are found than asked for, those with the most points are\n"
    "taken; they are listed by centre X, then Y.  Exit status 1 when fewer\n"
    "spheres are found than asked for, or two lie closer than their diameter.\n";

// The keys listed under --json are built by hand in FlatnessCommand; keep the two in step, and
// raise the version in both if the layout changes.
const char kFlatnessHelp[] =
    "usage: coftool flatness CLOUD [--json FILE] [--used FILE.npy]\n"
    "\n"
    "The flatness error F of a flat plate in a metric point cloud (as for\n"
    "'coftool spheres'): the range of the signed distances of the plate's points\n"
    "from their best-fit plane (least squares on the orthogonal distances).  The\n"
    "plate is found by a robust plane search, and its points are those within\n"
    "six robust spreads of the plane; up to 0.3 % are left out as for spheres.\n"
    "\n"
    "  --json FILE      also write {\"kind\": \"fringecal-flatness\", \"version\": 1,\n"
    "                   \"flatness\", \"points\", \"left_out\", \"normal\": [..],\n"
    "                   \"offset\"} (the plane: normal . p = offset, normal toward +Z)\n"
    "  --used FILE.npy  the points used: N x 3 float64\n";

// The comparison rules told here are applied by EvaluatePlan, while the JSON layout and the exit
// status come from AcceptanceCommand.
const char kAcceptanceHelp[] =
    "usage: coftool acceptance PLAN [--json FILE] [--history FILE]\n"
    "\n"
    "Measures every position of an acceptance plan and compares the figures\n"
    "with the maximum permissible errors: a sphere gives PF and PS, a ball bar\n"
    "SD, a plate F (see 'coftool spheres' and 'coftool flatness').  A figure is\n"
    "within its limit when PF <= limit, |PS| <= limit, |SD| <= limit, F <= limit.\n"
    "\n"
    "The plan is a text file (docs/file-formats.md):\n"
    "\n"
    "  fringecal-plan 1\n"
    "  limit PF 0.05             # maximum permissible errors, mm\n"
    "  limit PS 0.03\n"
    "  limit SD 0.06\n"
    "  limit F 0.08\n"
    "  sphere 20.0 sphere-1.npy  # DIAMETER CLOUD\n"
    "  ballbar 20.0 60.0 bar-1.npy   # DIAMETER DISTANCE CLOUD\n"
    "  plate plate-1.npy         # CLOUD\n"
    "\n"
    "Cloud paths are relative to the plan's folder.  Prints a line per figure and\n"
    "the verdict last.\n"
    "\n"
    "  --json FILE  also write {\"kind\": \"fringecal-acceptance\", \"version\": 1,\n"
    "               \"pass\", \"limits\": {\"PF\", \"PS\", \"SD\", \"F\"}, \"positions\":\n"
    "               [{\"line\", \"artefact\", \"cloud\", \"pass\", \"problem\",\n"
    "               \"figures\": [{\"name\", \"value\", \"limit\", \"within\"}]}]}\n"
    "  --history FILE  append a line for this run to the history FILE (made\n"
    "               owner-only with its header 'fringecal-history 1' when missing):\n"
    "               date, 'acceptance', the verdict, the number of positions, the\n"
    "               worst PF, PS, SD and F ('-' where the plan has none) and the\n"
    "               plan's path; prints how many runs the history holds\n"
    "\n"
    "Exit status 0 when every figure is within its limit, 1 when one is beyond\n"
    "it or a position cannot be measured.\n";

namespace {

using acceptance::Cloud;

// Formats a number for the tables with fixed decimals: 0.04217 becomes "0.0422" with the default
// of four.
std::string Cell(double v, int decimals = 4) {
    // Catches NaN and both infinities, which printf would otherwise spell out as words; the tables
    // use the same dash for a figure that was not measured.
    if (!std::isfinite(v))
        return "-";
    // Room for 31 characters and the closing null: with four decimals that is 26 digits before the
    // point, or 25 and a minus sign.
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Gives a JSON array of three numbers. It serves for sphere centres and also for the plate's
// normal, so it must stay free of anything that holds for positions alone.
std::string JsonPoint(const acceptance::Point& p) {
    return "[" + JsonNumber(p.x) + ", " + JsonNumber(p.y) + ", " + JsonNumber(p.z) + "]";
}

// Builds one sphere's object for both the spheres and the acceptance command, so a key added here
// appears in the output of both. "points" is the number of points the figures used, not the size
// of the cloud.
std::string JsonSphere(const acceptance::SphereFigures& s) {
    return "{\"centre\": " + JsonPoint(s.sphere.centre) +
           ", \"diameter\": " + JsonNumber(s.diameter) +
           ", \"form_error\": " + JsonNumber(s.formError) +
           ", \"size_error\": " + JsonNumber(s.sizeError) +
           ", \"points\": " + std::to_string(s.used.size()) +
           ", \"left_out\": " + std::to_string(s.leftOut) + "}";
}

// No output may replace one of the command's inputs, nor another output.
bool OutputsApart(const char* cmd, const std::vector<std::string>& inputs,
                  const std::vector<const std::vector<std::string>*>& outputs, int* status) {
    // The inputs are registered before the first output, so that each output can be compared with
    // all of them.
    CommandFiles files;
    for (const std::string& input : inputs)
        files.Input(input);
    // Outputs are passed as option pointers, and a null one stands for an option that was not
    // given. Output is called on the same object each time, which lets a later path be held
    // against an earlier one, such as --used against --json. The first refusal ends the check,
    // with *status filled for the caller to return.
    for (const std::vector<std::string>* o : outputs) {
        if (o && !files.Output(cmd, o->at(0), status))
            return false;
    }
    return true;
}

// The cloud of a command that writes --json and --used beside its figures.
bool LoadCloud(const char* cmd, const Parsed& p, Cloud* cloud, int* status) {
    // The paths are checked before the cloud is read, so a clash is reported without the cost of
    // loading. Both options are looked up here by name; one that is missing comes back null and is
    // skipped.
    if (!OutputsApart(cmd, {p.positional[0]}, {p.Option("--json"), p.Option("--used")}, status))
        return false;
    std::string error;
    // *status is set only on failure; on success it keeps the caller's kOk.
    if (!acceptance::ReadCloud(p.positional[0], cloud, &error)) {
        *status = Failure(cmd, error);
        return false;
    }
    return true;
}

// Counts the points that have all three coordinates. In a rows x columns cloud the pixels without
// a point are NaN, so the plain size would count pixels instead of points.
std::size_t FinitePoints(const Cloud& cloud) {
    std::size_t n = 0;
    // The condition adds 1 or 0: (1, 2, 3) adds 1, while (1, 2, NaN) adds nothing.
    for (const acceptance::Point& p : cloud.points)
        n += std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    return n;
}

}  // namespace

int SpheresCommand(int argc, char** argv) {
    const char* cmd = "spheres";
    // Each option is declared with one value, which is what the at(0) calls below rely on.
    Parsed p = ParseArgs(argc, argv,
                         {{"--diameter", 1}, {"--count", 1}, {"--distance", 1}, {"--rim", 1},
                          {"--json", 1}, {"--used", 1}});
    // Help is answered before the parse problem is looked at, so a request for it wins over a
    // mistake elsewhere on the line.
    if (p.help)
        return Help(kSpheresHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one point cloud");
    acceptance::SphereSearch search;
    const std::vector<std::string>* d = p.Option("--diameter");
    if (!d)
        return Usage(cmd, "--diameter D is required");
    // Written as !(x > 0.0) instead of x <= 0.0 because NaN compares false with everything: this
    // form refuses it, the other would let it through.
    if (!ParseDouble(d->at(0).c_str(), &search.diameter) || !(search.diameter > 0.0))
        return Usage(cmd, "--diameter takes a positive number, not '" + d->at(0) + "'");
    double distance = std::nan("");
    const std::vector<std::string>* l = p.Option("--distance");
    if (l && (!ParseDouble(l->at(0).c_str(), &distance) || !(distance > 0.0)))
        return Usage(cmd, "--distance takes a positive number, not '" + l->at(0) + "'");
    // The default is set before --count is read, so that a given count replaces it: 2 for a ball
    // bar, otherwise 1.
    search.count = l ? 2 : 1;
    if (const std::vector<std::string>* n = p.Option("--count")) {
        std::size_t count = 0;
        if (!ParseIndex(n->at(0).c_str(), &count) || count < 1 || count > 100)
            return Usage(cmd, "--count takes a whole number from 1 to 100, not '" + n->at(0) + "'");
        // The cast cannot lose anything, since the count was just held to 1 to 100.
        search.count = static_cast<int>(count);
    }
    // Without --rim the angle keeps the value that SphereSearch starts with. A given one must lie
    // above 0 and at most at 90; NaN fails the first comparison.
    if (const std::vector<std::string>* rim = p.Option("--rim")) {
        if (!ParseDouble(rim->at(0).c_str(), &search.rimAngle) || !(search.rimAngle > 0.0) ||
            !(search.rimAngle <= 90.0))
            return Usage(cmd, "--rim takes an angle from 0 to 90 degrees, not '" + rim->at(0) + "'");
    }
    // Tested after --count has been applied, so --distance 60 with --count 2 passes and with
    // --count 3 is refused. The spacing below reads spheres 0 and 1 and depends on this.
    if (l && search.count != 2)
        return Usage(cmd, "--distance is the spacing of two spheres: --count must be 2");
    const std::vector<std::string>* json = p.Option("--json");
    const std::vector<std::string>* used = p.Option("--used");
    int status = kOk;
    Cloud cloud;
    if (!LoadCloud(cmd, p, &cloud, &status))
        return status;
    const acceptance::SphereFinding found = acceptance::FindSpheres(cloud.points, search);
    // Returns before anything is printed, so a failed search leaves no partial table on the
    // standard output.
    if (!found.problem.empty())
        return Failure(cmd, p.positional[0] + ": " + found.problem);

    std::printf("%s: %zu points; %zu sphere%s of nominal diameter %s (lengths in the cloud's "
                "unit)\n",
                p.positional[0].c_str(), FinitePoints(cloud), found.spheres.size(),
                found.spheres.size() == 1 ? "" : "s", Number(search.diameter).c_str());
    std::printf("%-6s %11s %11s %11s %10s %9s %9s %7s %8s\n", "sphere", "x", "y", "z",
                "diameter", "PF", "PS", "points", "left out");
    // k counts from 0, as does the sphere index in the --used file, so a row of this table can be
    // matched with its points there.
    for (std::size_t k = 0; k < found.spheres.size(); ++k) {
        const acceptance::SphereFigures& s = found.spheres[k];
        std::printf("%-6zu %11s %11s %11s %10s %9s %9s %7zu %8zu\n", k,
                    Cell(s.sphere.centre.x).c_str(), Cell(s.sphere.centre.y).c_str(),
                    Cell(s.sphere.centre.z).c_str(), Cell(s.diameter).c_str(),
                    Cell(s.formError).c_str(), Cell(s.sizeError).c_str(), s.used.size(),
                    s.leftOut);
    }
    // Both stay NaN without --distance, and they are read only where l is set.
    double measured = std::nan(""), spacing = std::nan("");
    if (l) {
        spacing = acceptance::SpacingError(found.spheres[0].sphere, found.spheres[1].sphere,
                                           distance);
        // SD is the measured distance minus the calibrated one, so adding the calibrated one back
        // gives the measured: 0.012 with 60 gives 60.012.
        measured = spacing + distance;
        std::printf("distance %s (calibrated %s): SD %s\n", Cell(measured).c_str(),
                    Number(distance).c_str(), Cell(spacing).c_str());
    }

    std::string error;
    if (json) {
        std::string text = "{\"kind\": \"fringecal-spheres\", \"version\": 1, \"spheres\": [";
        for (std::size_t k = 0; k < found.spheres.size(); ++k)
            text += (k ? ", " : "") + JsonSphere(found.spheres[k]);
        text += "]";
        // The three spacing keys are left out altogether without --distance, instead of being
        // written empty.
        if (l) {
            text += ", \"spacing_error\": " + JsonNumber(spacing) +
                    ", \"distance\": " + JsonNumber(measured) +
                    ", \"calibrated_distance\": " + JsonNumber(distance);
        }
        text += "}\n";
        if (!WriteText(json->at(0), text, &error))
            return Failure(cmd, error);
    }
    if (used) {
        // One list of point indexes per sphere, in the order of the table, since a list's place
        // here gives the sphere its index in the file. The indexes refer to cloud.points, which
        // must not be reordered or filtered after the search.
        std::vector<std::vector<std::size_t>> which;
        for (const acceptance::SphereFigures& s : found.spheres)
            which.push_back(s.used);
        // The flag is true here and false for the plate: this file has a fourth column with the
        // sphere's index, the plate's only X, Y and Z.
        if (!acceptance::WriteUsedPoints(used->at(0), cloud.points, which, true, &error))
            return Failure(cmd, error);
    }
    return kOk;
}

int FlatnessCommand(int argc, char** argv) {
    const char* cmd = "flatness";
    Parsed p = ParseArgs(argc, argv, {{"--json", 1}, {"--used", 1}});
    if (p.help)
        return Help(kFlatnessHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one point cloud");
    const std::vector<std::string>* json = p.Option("--json");
    const std::vector<std::string>* used = p.Option("--used");
    int status = kOk;
    Cloud cloud;
    if (!LoadCloud(cmd, p, &cloud, &status))
        return status;
    const acceptance::PlaneFinding found = acceptance::FindPlate(cloud.points);
    if (!found.problem.empty())
        return Failure(cmd, p.positional[0] + ": " + found.problem);
    const acceptance::PlaneFigures& plate = found.plate;
    // The normal is printed with six decimals because its parts are small for a nearly level
    // plate: 0.00004 would read 0.0000 with four, but reads 0.000040 here.
    std::printf("%s: %zu points; the plate's plane has the normal (%s, %s, %s)\n",
                p.positional[0].c_str(), FinitePoints(cloud), Cell(plate.plane.normal.x, 6).c_str(),
                Cell(plate.plane.normal.y, 6).c_str(), Cell(plate.plane.normal.z, 6).c_str());
    std::printf("flatness F %s over %zu points, %zu left out\n", Cell(plate.flatness).c_str(),
                plate.used.size(), plate.leftOut);
    std::string error;
    if (json) {
        const std::string text = "{\"kind\": \"fringecal-flatness\", \"version\": 1, "
                                 "\"flatness\": " + JsonNumber(plate.flatness) +
                                 ", \"points\": " + std::to_string(plate.used.size()) +
                                 ", \"left_out\": " + std::to_string(plate.leftOut) +
                                 ", \"normal\": " + JsonPoint(plate.plane.normal) +
                                 ", \"offset\": " + JsonNumber(plate.plane.offset) + "}\n";
        if (!WriteText(json->at(0), text, &error))
            return Failure(cmd, error);
    }
    // The second half runs only when --used was given, so a missing option is not taken for a
    // failed write. The braces wrap the plate's single index list into the list of lists that the
    // function takes.
    if (used && !acceptance::WriteUsedPoints(used->at(0), cloud.points, {plate.used}, false,
                                             &error)) {
        return Failure(cmd, error);
    }
    return kOk;
}

int AcceptanceCommand(int argc, char** argv) {
    const char* cmd = "acceptance";
    Parsed p = ParseArgs(argc, argv, {{"--json", 1}, {"--history", 1}});
    if (p.help)
        return Help(kAcceptanceHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one plan file");
    const std::vector<std::string>* json = p.Option("--json");
    acceptance::Plan plan;
    std::string error;
    // The plan has to be read before the outputs are checked, because only then are the cloud
    // paths known.
    if (!acceptance::ReadPlan(p.positional[0], &plan, &error))
        return Failure(cmd, error);
    const std::vector<std::string>* history = p.Option("--history");
    int status = kOk;
    // The plan itself and every cloud it names count as inputs, so neither --json nor --history
    // may point at one of them. The check uses position.path, while the table and the JSON show
    // position.cloud.
    std::vector<std::string> inputs{p.positional[0]};
    for (const acceptance::Position& position : plan.positions)
        inputs.push_back(position.path);
    if (!OutputsApart(cmd, inputs, {json, history}, &status))
        return status;
    // A history is appended to only when it is one (or is still to be made).
    std::vector<acceptance::HistoryEntry> runs;
    // Done before measuring, so an unsuitable history file stops the command before the long work.
    // The runs read here are needed again at the end for the run number and the previous verdict.
    if (history && !acceptance::ReadHistoryToAppend(history->at(0), &runs, &error))
        return Failure(cmd, error);
    const acceptance::PlanResult result = acceptance::EvaluatePlan(plan);

    std::printf("%s: %zu positions; figures in mm\n", p.positional[0].c_str(),
                plan.positions.size());
    std::printf("%-5s %-8s %-28s %-6s %9s %9s  %s\n", "line", "artefact", "cloud", "figure",
                "value", "limit", "verdict");
    // Counts positions, not figures: a sphere with both PF and PS beyond their limits adds 1.
    std::size_t failed = 0;
    for (const acceptance::PositionResult& r : result.positions) {
        const acceptance::Position& pos = r.position;
        failed += r.pass ? 0 : 1;
        // A position that could not be measured gets a single row with dashes and its reason; its
        // figures, if it has some, are not listed. It has already been counted above through
        // r.pass.
        if (!r.problem.empty()) {
            std::printf("%-5d %-8s %-28s %-6s %9s %9s  not measured: %s\n", pos.line,
                        acceptance::ArtefactName(pos.artefact), pos.cloud.c_str(), "-", "-", "-",
                        r.problem.c_str());
            continue;
        }
        // One row per figure, so a sphere with PF and PS takes two rows that repeat the same plan
        // line and cloud.
        for (const acceptance::Figure& f : r.figures) {
            std::printf("%-5d %-8s %-28s %-6s %9s %9s  %s\n", pos.line,
                        acceptance::ArtefactName(pos.artefact), pos.cloud.c_str(),
                        acceptance::FigureText(f.name), Cell(f.value).c_str(),
                        Cell(f.limit).c_str(),
                        std::isnan(f.limit) ? "no limit" : (f.within ? "within" : "BEYOND"));
        }
    }
    if (result.pass) {
        std::printf("verdict: pass (every figure within its limit)\n");
    } else {
        std::printf("verdict: FAIL (%zu of %zu positions beyond a limit or not measured)\n",
                    failed, result.positions.size());
    }

    if (json) {
        std::string text = "{\"kind\": \"fringecal-acceptance\", \"version\": 1, \"pass\": " +
                           std::string(result.pass ? "true" : "false") + ", \"limits\": {";
        // k serves both as the FigureName value and as the index into plan.limits, so the four
        // names must keep the values 0 to 3 in the order of that array. Adding a figure means
        // changing this bound too.
        for (int k = 0; k < 4; ++k) {
            // The conversion to std::string is needed: both sides of the first + would otherwise
            // be character pointers, which cannot be added. The k test puts the comma before each
            // item but the first.
            text += std::string(k ? ", " : "") + "\"" +
                    acceptance::FigureText(static_cast<acceptance::FigureName>(k)) +
                    "\": " + JsonNumber(plan.limits[k]);
        }
        text += "}, \"positions\": [";
        for (std::size_t k = 0; k < result.positions.size(); ++k) {
            const acceptance::PositionResult& r = result.positions[k];
            // The artefact's name is put between quotes as it stands, while the cloud and the
            // problem come from outside the code and go through JsonString. A position without a
            // problem gets a bare null, not the text "null".
            text += std::string(k ? ", " : "") + "{\"line\": " + std::to_string(r.position.line) +
                    ", \"artefact\": \"" + acceptance::ArtefactName(r.position.artefact) +
                    "\", \"cloud\": " + JsonString(r.position.cloud) +
                    ", \"pass\": " + (r.pass ? "true" : "false") + ", \"problem\": " +
                    (r.problem.empty() ? "null" : JsonString(r.problem)) + ", \"figures\": [";
            for (std::size_t f = 0; f < r.figures.size(); ++f) {
                const acceptance::Figure& figure = r.figures[f];
                text += std::string(f ? ", " : "") + "{\"name\": \"" +
                        acceptance::FigureText(figure.name) +
                        "\", \"value\": " + JsonNumber(figure.value) +
                        ", \"limit\": " + JsonNumber(figure.limit) +
                        ", \"within\": " + (figure.within ? "true" : "false") + "}";
            }
            // Sphere details are written with JsonSphere, in the same form as the spheres command;
            // the array is empty when the position holds no spheres.
            text += "], \"spheres\": [";
            // No conversion is needed here, since JsonSphere already returns a std::string to add
            // to.
            for (std::size_t s = 0; s < r.spheres.size(); ++s)
                text += (s ? ", " : "") + JsonSphere(r.spheres[s]);
            text += "]}";
        }
        text += "]}\n";
        if (!WriteText(json->at(0), text, &error))
            return Failure(cmd, error);
    }
    // The history comes last, so a run whose JSON could not be written has returned by now and is
    // not recorded. A run with a FAIL verdict is recorded like one that passed.
    if (history) {
        const acceptance::HistoryEntry entry =
            acceptance::HistoryOf(result, p.positional[0]);
        if (!acceptance::AppendHistory(history->at(0), entry, &error))
            return Failure(cmd, error);
        // runs was read before the append and does not hold this run, hence the + 1: four earlier
        // runs print "run 5".
        std::printf("history %s: run %zu appended", history->at(0).c_str(), runs.size() + 1);
        // The first run of a new history has none before it, and back() must not be called on an
        // empty vector.
        if (!runs.empty()) {
            std::printf(" (the one before: %s, %s)", runs.back().date.c_str(),
                        runs.back().pass ? "pass" : "FAIL");
        }
        std::printf("\n");
    }
    // The verdict decides the status only here, after the table and the files are complete, so a
    // failing plan still leaves its full report.
    return result.pass ? kOk : kBadInput;
}

}  // namespace coftool
