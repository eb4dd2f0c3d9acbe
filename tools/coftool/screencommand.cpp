/*
 * Screens plane files for samples that do not fit their plane's smooth phase surface, and writes
 * copies with the faulty ones repaired or dropped. ScreenCommand works in two passes: the first
 * reads and screens each plane into a Screened record, the second writes the cleaned files and
 * prints the report from those records. Between the passes all output names are checked against
 * all inputs, so a bad plane or a name clash ends the run before anything is written. The optional
 * JSON report is built last from the same records.
 */
#include "screencommand.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "screening.h"

namespace coftool {

// The numbers quoted here are only text. The 21 terms repeat kDefaultTerms, and the 5 robust
// scales describe options.clip, which the command leaves at its initial value, so a change to
// either has to be made here too.
const char kScreenHelp[] =
    "usage: coftool screen PLANEDIR OUTDIR [--intp I] [--planes N] [--json FILE]\n"
    "\n"
    "Finds the samples of the plane files (plane1.txt, plane2.txt, ... in\n"
    "PLANEDIR) that would spoil a table, and writes cleaned plane files of the\n"
    "same names to OUTDIR (one sample a line, %.9g).  Each plane's phase is\n"
    "fitted robustly with a surface of I terms (iterative clipping in units of\n"
    "the median absolute deviation, from a stiff surface up to I terms), and\n"
    "every sample classified by its residual r (phase minus surface):\n"
    "\n"
    "  kept          |r| within the tolerance (5 robust scales)\n"
    "  fringe-order  r within the tolerance of a non-zero multiple k of 2 pi\n"
    "                (an unwrapping fault): repaired, k 2 pi taken off its phase\n"
    "  outlier       anything else (a spike, a shadow, a specular spot): dropped\n"
    "\n"
    "Prints per plane file the counts, the robust scale and tolerance (rad) and\n"
    "the rms and sum of squares of the residuals of the samples it keeps, and\n"
    "every repaired or dropped sample by its line in the input, its kind and\n"
    "its residual (rad).\n"
    "\n"
    "  --intp I      terms of the phase surface (default 21)\n"
    "  --planes N    read exactly N plane files (default: up to the first\n"
    "                missing one)\n"
    "  --json FILE   also write the report as JSON (kind fringecal-screen)\n"
    "\n"
    "Exit status 1, with nothing written, when a plane file is missing or\n"
    "unreadable, stops before its end (a token that is not a number: a header,\n"
    "commas, a comment), or has fewer samples than the surface has terms, and\n"
    "when an output would replace an input; 2 for bad usage.\n";

namespace {

constexpr int kDefaultTerms = 21;
// Checked before the parsed value is narrowed to int, and quoted in the usage message, so the
// limit and its text cannot drift apart.
constexpr int kLargestTerms = 1000;

// All that the second pass needs about one plane, so no input is read twice. The lists kinds,
// residuals and cycles in screen run parallel to samples and lines in plane: index i means the
// same sample in each of them.
struct Screened {
    int number = 0;
    std::string input;
    std::string output;
    screening::NumberedPlane plane;
    screening::PlaneScreen screen;
};

// Infinities come out as "nan" as well, so a reader of the report sees one mark for every value
// that is not finite.
std::string Fixed(double v, int digits) {
    if (!std::isfinite(v))
        return "nan";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

std::string Line(const Screened& s, std::size_t i) {
    const std::size_t line = s.plane.lines[i];
    return line > 0 ? "line " + std::to_string(line) : "sample " + std::to_string(i + 1);
}

// Writes x, y, phase and height with nine significant digits, which carry a single precision value
// through text unchanged. An empty list gives an empty string, and so an empty file.
std::string PlaneText(const std::vector<screening::PlaneSample>& samples) {
    std::string text;
    char line[160];
    for (const screening::PlaneSample& s : samples) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g\n", static_cast<double>(s.x),
                      static_cast<double>(s.y), static_cast<double>(s.phase),
                      static_cast<double>(s.height));
        text += line;
    }
    return text;
}

// Builds the whole report as one string. The totals are summed in the same loop that writes the
// planes, which is why the "all" object comes after them.
std::string Json(const std::vector<Screened>& planes, int terms, double clip) {
    std::size_t count = 0, kept = 0, repaired = 0, dropped = 0;
    std::string json =
        "{\"kind\": \"fringecal-screen\", \"version\": 1, \"intp\": " + std::to_string(terms) +
        ", \"clip\": " + JsonNumber(clip) + ", \"planes\": [";
    for (std::size_t k = 0; k < planes.size(); ++k) {
        const Screened& p = planes[k];
        const screening::PlaneScreen& s = p.screen;
        count += p.plane.samples.size();
        kept += s.kept;
        repaired += s.repaired;
        dropped += s.dropped;
        json += std::string(k ? ", " : "") + "{\"plane\": " + std::to_string(p.number) +
                ", \"file\": " + JsonString(p.input) + ", \"output\": " + JsonString(p.output) +
                ", \"count\": " + std::to_string(p.plane.samples.size()) +
                ", \"kept\": " + std::to_string(s.kept) +
                ", \"repaired\": " + std::to_string(s.repaired) +
                ", \"dropped\": " + std::to_string(s.dropped) +
                ", \"scale\": " + JsonNumber(s.scale) +
                ", \"tolerance\": " + JsonNumber(s.tolerance) +
                ", \"residual_rms\": " + JsonNumber(s.rms) +
                ", \"residual_sumsq\": " + JsonNumber(s.sumsq) + ", \"samples\": [";
        // Kept samples are skipped, so the index cannot tell whether a comma is due. With only
        // samples 3 and 8 listed, the flag leaves it out before 3 and puts it before 8.
        bool first = true;
        for (std::size_t i = 0; i < s.kinds.size(); ++i) {
            if (s.kinds[i] == screening::Kind::Kept)
                continue;
            const screening::PlaneSample& sample = p.plane.samples[i];
            // The line is written as stored, 0 included, with the sample number beside it to
            // identify the entry. The cycles keep their sign as found, the opposite of the shift
            // that the printed report shows.
            json += std::string(first ? "" : ", ") +
                    "{\"line\": " + std::to_string(p.plane.lines[i]) +
                    ", \"sample\": " + std::to_string(i + 1) + ", \"x\": " + JsonNumber(sample.x) +
                    ", \"y\": " + JsonNumber(sample.y) + ", \"kind\": \"" +
                    screening::KindName(s.kinds[i]) +
                    "\", \"residual\": " + JsonNumber(s.residuals[i]) +
                    ", \"cycles\": " + std::to_string(s.cycles[i]) + "}";
            first = false;
        }
        json += "]}";
    }
    json += "], \"all\": {\"count\": " + std::to_string(count) +
            ", \"kept\": " + std::to_string(kept) + ", \"repaired\": " + std::to_string(repaired) +
            ", \"dropped\": " + std::to_string(dropped) + "}}\n";
    return json;
}

}  // namespace

int ScreenCommand(int argc, char** argv) {
    const char* cmd = "screen";
    Parsed p = ParseArgs(argc, argv, {{"--intp", 1}, {"--planes", 1}, {"--json", 1}});
    if (p.help)
        return Help(kScreenHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 2)
        return Usage(cmd, "expected a folder of plane files and a folder for the cleaned ones");
    screening::Options options;
    options.terms = kDefaultTerms;
    // Shared by both options below. Each upper limit is tested while the value is still a size_t,
    // so the casts to int cannot overflow.
    std::size_t value = 0;
    if (const std::vector<std::string>* v = p.Option("--intp")) {
        if (!ParseIndex(v->at(0).c_str(), &value) || value < 1 || value > kLargestTerms)
            return Usage(cmd, "--intp takes a whole number from 1 to " +
                                  std::to_string(kLargestTerms) + ", not '" + v->at(0) + "'");
        options.terms = static_cast<int>(value);
    }
    // Zero means that no number was asked for and the loop runs until a file is missing, which is
    // why --planes 0 is refused.
    int count = 0;
    if (const std::vector<std::string>* v = p.Option("--planes")) {
        if (!ParseIndex(v->at(0).c_str(), &value) || value < 1 || value > 1000000)
            return Usage(cmd, "--planes takes a whole number from 1, not '" + v->at(0) + "'");
        count = static_cast<int>(value);
    }
    const std::string folder = p.positional[0];
    const std::string out = p.positional[1];
    std::string json;
    if (const std::vector<std::string>* v = p.Option("--json"))
        json = v->at(0);

    // Every plane is read and screened before anything is written.
    std::vector<Screened> planes;
    CommandFiles files;
    // With plane1, plane2 and plane4 present and no --planes, the run ends after plane2 and never
    // looks at plane4. With --planes 4 the gap is not skipped: plane3 goes to the reader like the
    // others.
    for (int k = 1; count == 0 || k <= count; ++k) {
        Screened s;
        s.number = k;
        const std::string name = "plane" + std::to_string(k) + ".txt";
        s.input = (std::filesystem::path(folder) / name).string();
        s.output = (std::filesystem::path(out) / name).string();
        struct stat st;
        // The first plane is exempt from this test, so a folder without plane1.txt reaches the
        // reader and its error instead of passing as a run of no planes.
        if (count == 0 && k > 1 && stat(s.input.c_str(), &st) != 0)
            break;
        std::string error;
        if (!screening::ReadNumberedPlane(s.input, &s.plane, &error))
            return Failure(cmd, error);
        files.Input(s.input);
        // A stop with a token means that text broke off the numbers, and the samples after it
        // would be lost unnoticed, so the whole run fails. The message tells how many samples came
        // before it.
        if (s.plane.stopLine > 0 && !s.plane.stopToken.empty()) {
            return Failure(cmd, s.input + ": line " + std::to_string(s.plane.stopLine) +
                                    " holds '" + s.plane.stopToken +
                                    "', not a number: the builder reads no further (" +
                                    std::to_string(s.plane.samples.size()) + " samples before it)");
        }
        // A stop without a token is the milder case of a last line that is not ended: the run goes
        // on without that sample. The warning goes to standard error, to keep the report on
        // standard output clear of it.
        if (s.plane.stopLine > 0) {
            std::fprintf(stderr,
                         "coftool screen: warning: %s: the last sample (line %zu) has no line "
                         "break after it, so the builder does not read it; it is left out\n",
                         s.input.c_str(), s.plane.stopLine);
        }
        s.screen = screening::ScreenPlane(s.plane.samples, options);
        // One plane that cannot be fitted fails the run, also for the planes screened before it,
        // of which nothing has been written yet.
        if (!s.screen.fitted)
            return Failure(cmd, s.input + ": cannot be screened: " + s.screen.reason);
        planes.push_back(std::move(s));
    }
    // This has to wait until the loop above has registered the last input. Checked plane by plane,
    // an output could match an input that was not known yet.
    int status = kOk;
    for (const Screened& s : planes) {
        if (!files.Output(cmd, s.output, &status))
            return status;
    }
    if (!json.empty() && !files.Output(cmd, json, &status))
        return status;

    // Missing parent folders are made too, and a folder that already exists is no error. The
    // error_code form reports trouble through ec instead of throwing, so it can end in Failure
    // like the rest.
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec)
        return Failure(cmd, "cannot make the folder " + out + ": " + ec.message());
    std::size_t total = 0, kept = 0, repaired = 0, dropped = 0;
    for (const Screened& s : planes) {
        std::string error;
        // The report on a plane is printed only after its cleaned file was written. When a write
        // fails, the files of the planes before it stay in place.
        if (!WriteText(s.output, PlaneText(screening::Cleaned(s.plane.samples, s.screen)), &error))
            return Failure(cmd, error);
        const screening::PlaneScreen& r = s.screen;
        std::printf(
            "%s: %zu samples, scale %s rad, tolerance %s rad, residual rms %s rad "
            "(sum of squares %s rad^2): %zu kept, %zu repaired, %zu dropped\n",
            s.input.c_str(), s.plane.samples.size(), Fixed(r.scale, 4).c_str(),
            Fixed(r.tolerance, 4).c_str(), Fixed(r.rms, 4).c_str(), Number(r.sumsq).c_str(), r.kept,
            r.repaired, r.dropped);
        for (std::size_t i = 0; i < r.kinds.size(); ++i) {
            if (r.kinds[i] == screening::Kind::Kept)
                continue;
            // The sign is turned because a repair takes the cycles off the phase: cycles of 1
            // print as "repaired by -1 x 2 pi", cycles of -2 as "+2 x 2 pi". The plus is added by
            // hand, since to_string supplies only a minus.
            std::string what = r.kinds[i] == screening::Kind::FringeOrder
                                   ? "repaired by " + std::string(r.cycles[i] < 0 ? "+" : "") +
                                         std::to_string(-r.cycles[i]) + " x 2 pi"
                                   : "dropped";
            std::printf("  %-12s %-12s residual %9s rad  (%s)\n", Line(s, i).c_str(),
                        screening::KindName(r.kinds[i]), Fixed(r.residuals[i], 4).c_str(),
                        what.c_str());
        }
        total += s.plane.samples.size();
        kept += r.kept;
        repaired += r.repaired;
        dropped += r.dropped;
    }
    std::printf(
        "all: %zu samples in %zu plane files, %zu kept, %zu repaired, %zu dropped; "
        "cleaned files in %s\n",
        total, planes.size(), kept, repaired, dropped, out.c_str());
    // Written after all plane files, so a failure here returns an error status although the
    // cleaned files are complete.
    if (!json.empty()) {
        std::string error;
        if (!WriteText(json, Json(planes, options.terms, options.clip), &error))
            return Failure(cmd, error);
    }
    return kOk;
}

}  // namespace coftool
