/*
 * Estimates the phase ripple locked to the fringe from plane samples, and takes it out of plane
 * files, of a phase map, or of the planes of a validation run. RippleCommand reads the planes,
 * claims its output names, estimates and prints, and only then writes corrected copies and the
 * estimate as ripple.json. TakeRippleOut and ValidateWithoutRipple start from such a saved file,
 * so the estimate passes between commands on disk and not in memory. RippleShare and
 * RippleExplains then compare the held-out statistics from before and after the correction.
 */
#include "ripplecommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "replacefile.h"
#include "rippleestimate.h"
#include "ripplefile.h"

namespace coftool {

// The defaults quoted here are only text: RippleCommand leaves an option it was not given at the
// value EstimateOptions starts with, so a change there has to be repeated here.
const char kRippleHelp[] =
    "usage: coftool ripple PLANEDIR OUTDIR [--harmonics K] [--intp I] [--planes N]\n"
    "                      [--json FILE]\n"
    "\n"
    "Finds the phase ripple that a projector and camera that are not linear lock to\n"
    "the fringe (a flat plane comes out wavy), and takes it out of the plane files.\n"
    "\n"
    "  model     measured phase = true phase + sum over k = 1..K of\n"
    "            A_k sin(k w + P_k), w = true phase mod 2 pi\n"
    "  estimate  each plane's phase samples are fitted with its smooth surface (I\n"
    "            terms, as the table builder fits it) together with sin and cos of\n"
    "            k w; the planes are pooled, each weighted by what its fit knows;\n"
    "            the fit is repeated on the true phase until it settles.  A\n"
    "            harmonic that aliases with a plane's surface (its samples see too\n"
    "            few wrapped phases) is left out of that plane's fit.\n"
    "  report    per harmonic: amplitude and phase (rad) with their standard\n"
    "            uncertainty, the amplitude in mm (over the planes' phase-to-height\n"
    "            slope), the chance that noise alone makes it this large, and the\n"
    "            verdict: significant below 0.001 shared among the harmonics\n"
    "  output    OUTDIR/plane1.txt ... with every phase replaced by its true phase\n"
    "            (same format), and OUTDIR/ripple.json (the estimate; apply and\n"
    "            validate take it with --ripple)\n"
    "\n"
    "  --harmonics K  harmonics 1..K (default 4)\n"
    "  --intp I       terms of each plane's phase surface (default 15)\n"
    "  --planes N     read exactly N plane files (default: up to the first missing)\n"
    "  --json FILE    also write the estimate to FILE\n"
    "\n"
    "OUTDIR is made when missing; its plane files must not be the inputs.  Exit\n"
    "status 1 when a plane file is missing, the planes have too few samples, or\n"
    "the ripple found cannot be taken out.\n";

namespace {

// One sample a line, in the order x, y, phase, height. Nine significant digits are enough to bring
// a single precision value back exactly when the file is read again. A number takes at most 16
// characters in this format, so the four with their separators fit the buffer.
std::string PlaneText(const std::vector<tablebuilder::planefile::PlaneSample>& samples) {
    std::string text;
    char line[128];
    for (const auto& s : samples) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g\n", static_cast<double>(s.x),
                      static_cast<double>(s.y), static_cast<double>(s.phase),
                      static_cast<double>(s.height));
        text += line;
    }
    return text;
}

// v with the given digits after the point, or "-".
std::string Cell(double v, int digits = 5) {
    // NaN and infinities both become "-", so a table keeps its columns where a value could not be
    // worked out.
    if (!std::isfinite(v))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// Uses significant digits where Cell uses fixed decimals, because a probability can be tiny:
// 0.0000012 prints as 1.2e-06 here, but would read 0.00000 from Cell.
std::string Chance(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", v);
    return text;
}

// Prints three parts to standard output: a row per harmonic, a row per plane, and a closing
// verdict line. It only reads the estimate, and RippleCommand calls it before it knows whether the
// ripple can be taken out.
void PrintEstimate(const ripple::Estimate& e) {
    std::printf("%zu planes, surface of %d terms, harmonics 1..%d; slope %s rad/mm\n",
                e.planes.size(), e.intp, e.harmonicsFitted, Cell(e.slope, 4).c_str());
    std::printf("%-3s %10s %10s %8s %8s %10s %10s %10s %7s  %s\n", "k", "amp [rad]", "+-",
                "phase", "+-", "amp [mm]", "+-", "p", "planes", "verdict");
    for (const ripple::HarmonicEstimate& h : e.harmonics) {
        // An undetermined harmonic gets its reason in place of the numbers, so its amplitude and
        // chance are never shown as if they were results.
        if (!h.determined) {
            std::printf("%-3d not determined: %s\n", h.k, h.reason.c_str());
            continue;
        }
        std::printf("%-3d %10s %10s %8s %8s %10s %10s %10s %7d  %s\n", h.k,
                    Cell(h.amplitude).c_str(), Cell(h.amplitudeSigma).c_str(),
                    Cell(h.phase, 3).c_str(), Cell(h.phaseSigma, 3).c_str(),
                    Cell(h.amplitudeMm, 4).c_str(), Cell(h.amplitudeSigmaMm, 4).c_str(),
                    Chance(h.pValue).c_str(), h.planes,
                    h.significant ? "significant" : "not significant");
    }
    std::printf("%-6s %8s %12s  %s\n", "plane", "samples", "rms [rad]", "amplitude per harmonic [rad]");
    for (const ripple::PlaneEstimate& p : e.planes) {
        std::string amplitudes;
        for (double a : p.amplitude)
            amplitudes += (amplitudes.empty() ? "" : " ") + Cell(a);
        // A plane left out of the estimate shows "-" and no amplitudes, with its reason in their
        // place. A plane that was used can carry a reason too, and then two spaces part it from
        // the amplitudes.
        std::printf("%-6d %8zu %12s  %s%s%s\n", p.plane, p.samples,
                    p.used ? Cell(p.residualRms).c_str() : "-", p.used ? amplitudes.c_str() : "",
                    p.reason.empty() ? "" : (p.used ? "  " : ""), p.reason.c_str());
    }
    if (e.scatter > 1.0)
        std::printf("the planes scatter %.2f times what their fits promise: uncertainties widened\n",
                    e.scatter);
    // Only significant harmonics compete. With amplitudes 0.02 and 0.05 significant and 0.09 not,
    // 0.05 is named. On a tie the earlier one stays, and a null pointer at the end means that none
    // was significant.
    const ripple::HarmonicEstimate* largest = nullptr;
    for (const ripple::HarmonicEstimate& h : e.harmonics) {
        if (h.significant && (largest == nullptr || h.amplitude > largest->amplitude))
            largest = &h;
    }
    if (largest != nullptr) {
        std::printf("ripple: significant, largest harmonic %d: %s rad (%s mm)\n", largest->k,
                    Cell(largest->amplitude).c_str(), Cell(largest->amplitudeMm, 4).c_str());
    } else {
        std::printf("ripple: not significant\n");
    }
}

}  // namespace

// Everything that can be refused from the arguments, the inputs or the estimate is refused before
// the output folder is made. Bad arguments end in Usage, later trouble in Failure.
int RippleCommand(int argc, char** argv) {
    const char* cmd = "ripple";
    Parsed p = ParseArgs(argc, argv,
                         {{"--harmonics", 1}, {"--intp", 1}, {"--planes", 1}, {"--json", 1}});
    if (p.help)
        return Help(kRippleHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 2)
        return Usage(cmd, "expected a folder of plane files and an output folder");
    ripple::EstimateOptions options;
    // Zero stands for no --planes given, where reading goes up to the first missing file. The
    // lower limit of 1 below keeps a user from entering that value.
    int count = 0;
    if (const std::vector<std::string>* v = p.Option("--harmonics")) {
        if (!ParseCount(v->at(0), 1, ripple::kMostHarmonics, &options.harmonics))
            return Usage(cmd, "--harmonics takes a whole number from 1 to " +
                                  std::to_string(ripple::kMostHarmonics));
    }
    if (const std::vector<std::string>* v = p.Option("--intp")) {
        if (!ParseCount(v->at(0), 1, ripple::kMostTerms, &options.intp))
            return Usage(cmd, "--intp takes a whole number from 1 to " +
                                  std::to_string(ripple::kMostTerms));
    }
    if (const std::vector<std::string>* v = p.Option("--planes")) {
        if (!ParseCount(v->at(0), 1, 1000000, &count))
            return Usage(cmd, "--planes takes a whole number from 1");
    }
    // This pointer and the two references below look into p, which therefore has to stay unchanged
    // until the command returns.
    const std::vector<std::string>* json = p.Option("--json");
    const std::string& folder = p.positional[0];
    const std::string& out = p.positional[1];

    std::vector<validation::Plane> planes;
    std::string error;
    if (!validation::ReadPlanes(folder, count, &planes, &error))
        return Failure(cmd, error);
    // No output may be one of the inputs, nor another output.
    std::vector<std::string> outputs;
    // The plane outputs come first and in the order of planes, because the writing loop pairs
    // outputs[k] with planes[k]. The file name takes the plane's own number, not its index.
    for (const validation::Plane& plane : planes)
        outputs.push_back(out + "/plane" + std::to_string(plane.number) + ".txt");
    outputs.push_back(out + "/ripple.json");
    if (json)
        outputs.push_back(json->at(0));
    // All inputs are registered before the first output is checked, so that each output is
    // compared with every plane file and not just with its own.
    CommandFiles files;
    for (const validation::Plane& plane : planes)
        files.Input(plane.path);
    int status = kOk;
    for (const std::string& output : outputs) {
        if (!files.Output(cmd, output, &status))
            return status;
    }

    // The views hold pointers into the sample arrays of planes, so planes must not be resized or
    // changed while they are in use.
    std::vector<ripple::PlaneView> views;
    for (const validation::Plane& plane : planes)
        views.push_back({plane.number, plane.samples.data(), plane.samples.size()});
    const ripple::Estimate e = ripple::EstimateRipple(views, options);
    if (!e.ok)
        return Failure(cmd, "no estimate: " + e.reason);
    // Printed ahead of the check below, so the user still sees the harmonics when they cannot be
    // taken out. The field invertible holds the objection as text: empty means there is none.
    PrintEstimate(e);
    if (!e.invertible.empty())
        return Failure(cmd, "the ripple found cannot be taken out: " + e.invertible);

    // Makes only the last folder of the path, so its parent has to exist already. A folder left by
    // an earlier run gives EEXIST and is used as it is.
    if (mkdir(out.c_str(), 0777) != 0 && errno != EEXIST)
        return Failure(cmd, "cannot make " + out + ": " + std::strerror(errno));
    for (std::size_t k = 0; k < planes.size(); ++k) {
        // The correction works in place, so it is given a copy and the samples as read stay
        // intact.
        std::vector<tablebuilder::planefile::PlaneSample> samples = planes[k].samples;
        ripple::CorrectSamples(e.ripple, &samples);
        const std::string text = PlaneText(samples);
        std::string why;
        // Files are saved one by one: a failure here ends the command, but the planes already
        // saved stay in the folder.
        if (!replacefile::SaveBytes(outputs[k].c_str(), replacefile::OutputFileOptions(),
                                    text.data(), text.size(), &why)) {
            return Failure(cmd, "cannot write " + outputs[k] + ": " + why);
        }
    }
    // The second file is tried only after ripple.json was written, so error holds the message of
    // the one that failed.
    if (!ripple::WriteRippleFile(out + "/ripple.json", e, &error) ||
        (json && !ripple::WriteRippleFile(json->at(0), e, &error))) {
        return Failure(cmd, error);
    }
    std::printf("wrote %zu corrected plane files and ripple.json to %s\n", planes.size(),
                out.c_str());
    return kOk;
}

// The file is read in full before the map is touched, so on a false return the phases are as they
// were. On success every value of the map is corrected in place.
bool TakeRippleOut(const std::string& ripplePath, Map* phase, std::string* error) {
    ripple::Ripple r;
    if (!ripple::ReadRippleFile(ripplePath, &r, error))
        return false;
    r.Correct(phase->values.data(), phase->values.size());
    return true;
}

// Corrects a copy of the planes and validates that, so the caller can still use the originals for
// the uncorrected run. When the ripple file cannot be read, result is left untouched.
bool ValidateWithoutRipple(const std::string& ripplePath,
                           const std::vector<validation::Plane>& planes, int order, int intp,
                           const validation::Options& options, validation::Result* result,
                           std::string* error) {
    ripple::Ripple r;
    if (!ripple::ReadRippleFile(ripplePath, &r, error))
        return false;
    std::vector<validation::Plane> corrected = planes;
    for (validation::Plane& plane : corrected)
        ripple::CorrectSamples(r, &plane.samples);
    // This run gives up progress output and the stored errors, whatever the caller asked for; the
    // other options carry over, so both runs are held to the same settings.
    validation::Options quiet = options;
    quiet.progress = nullptr;
    quiet.keepErrors = false;
    *result = validation::Validate(corrected, order, intp, quiet);
    return true;
}

// Works on mean squares, not on rms: from 0.05 to 0.03 mm the share is 1 - 0.0009 / 0.0025 = 0.64.
// It turns negative when the correction makes the error larger. The negated test also catches a
// NaN rms, which gives NaN like a zero one.
double RippleShare(const validation::Stats& with, const validation::Stats& without) {
    if (!(with.rms > 0.0))
        return std::nan("");
    return 1.0 - (without.rms * without.rms) / (with.rms * with.rms);
}

// Turns the share into percent: rms 0.05 and 0.03 print as 0.0500 -> 0.0300 mm and 64.0 %. A share
// that is NaN is printed as such.
std::string RippleExplains(const validation::Stats& with, const validation::Stats& without) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "ripple taken out: interior held-out rms %.4f -> %.4f mm; the ripple explains "
                  "%.1f %% of the held-out mean square",
                  with.rms, without.rms, 100.0 * RippleShare(with, without));
    return text;
}

}  // namespace coftool
