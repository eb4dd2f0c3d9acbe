/*
 * Measures how many millimetres a calibration's heights are off on its plane files: held out for
 * one setting, held out for a grid of settings, or in-sample for an existing table. The commands
 * share one path: the arguments are parsed, the planes are read, output names are compared with
 * the inputs, the validation library computes the errors, and the results go to stdout and then to
 * the optional JSON and plot files. Helpers that can end a command return false and leave the exit
 * status in an int the caller must return at once. The two held-out commands share a thread pool
 * that is created on first use and kept until the process ends, while the in-sample command runs
 * without it.
 */
#include "qualitycommands.h"
#include "libraries.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "coefficientfile.h"
#include "memorypolicy.h"
#include "plot.h"
#include "progressbar.h"
#include "provenance.h"
#include "qualitycharts.h"
#include "recommendation.h"
#include "replacefile.h"
#include "ripplecommand.h"
#include "screening.h"
#include "standouts.h"
#include "validation.h"

namespace coftool {

// The JSON keys and column names quoted here are written out a second time in ValidateCommand, so
// a change to its output has to be made in both places.
const char kValidateHelp[] =
    "usage: coftool validate PLANEDIR --order O --intp I [--planes N]\n"
    "                        [--json FILE] [--plot FILE.png] [--threads N]\n"
    "                        [--ripple FILE]\n"
    "\n"
    "How many millimetres a calibration with these settings is off, measured on\n"
    "its own plane files (plane1.txt, plane2.txt, ... in PLANEDIR): a plane left\n"
    "out of the fit is a flat object of known height.\n"
    "\n"
    "  surfaces    each plane's phase surface (I terms) and height plane (3\n"
    "              terms), fitted from all its samples exactly as the table\n"
    "              builder fits them\n"
    "  roles       the two planes with the lowest and the highest mean sample\n"
    "              height are end planes (their errors are extrapolation and\n"
    "              reported apart); all others are interior planes\n"
    "  error       for each sample of plane k: the pixel polynomial of O\n"
    "              coefficients, fitted as the builder fits it (single-precision\n"
    "              surface values, phase scaled by 1/64, the same SVD fit)\n"
    "              through the other planes' surfaces at the sample's own\n"
    "              position (x, y), evaluated at the sample's raw phase, minus\n"
    "              the sample's height; in mm\n"
    "  statistics  per plane and over all interior planes: rms, 99th percentile\n"
    "              of |error|, largest |error|, mean error (bias), sample count\n"
    "\n"
    "Prints one line per plane and the interior summary.  A plane whose rms\n"
    "stands out (more than 4 times the median plane's and at least half the\n"
    "largest) is named after them with its 5 worst samples (file:line, position,\n"
    "error); the JSON gives them as \"stands_out\": true, \"worst\": [{\"line\",\n"
    "\"sample\", \"x\", \"y\", \"error\"}] in that plane's entry.\n"
    "\n"
    "  --planes N      read exactly N plane files (default: plane1.txt, ... up to\n"
    "                  the first missing one)\n"
    "  --json FILE     also write the results as JSON: {\"order\", \"intp\",\n"
    "                  \"planes\": [{\"plane\", \"role\", \"count\", \"rms\", \"p99\",\n"
    "                  \"max\", \"mean\"}], \"heldout\": {\"count\", \"rms\", \"p99\",\n"
    "                  \"max\", \"mean\"}}, lengths in mm\n"
    "  --plot FILE.png draw every sample's held-out error per plane, in um\n"
    "  --threads N     threads to use (default: every core)\n"
    "  --ripple FILE   also validate with the ripple of a ripple file (coftool\n"
    "                  ripple) taken out of the planes, and say how much of the\n"
    "                  held-out mean square it explains (JSON: \"ripple\":\n"
    "                  {\"heldout\": {...}, \"explained\"})\n"
    "\n"
    "O must be at most the number of planes less one.  Exit status 1 when a\n"
    "plane file is missing or empty or the setting cannot be fitted.\n";

// The defaults named here (2-5 and 6,10,15,21) are separate literals from the ones SweepCommand
// uses, and the two must be kept equal by hand.
const char kSweepHelp[] =
    "usage: coftool sweep PLANEDIR [--orders LIST] [--intp LIST] [--planes N]\n"
    "                     [--json FILE] [--plot FILE.png] [--threads N]\n"
    "\n"
    "The held-out errors of 'coftool validate' for every setting of order and\n"
    "intp_order in the two lists: one line per setting with the interior\n"
    "held-out rms, 99th percentile and largest error (mm); the best setting\n"
    "(smallest interior rms) is marked with '*', the recommended one with '+'\n"
    "(with '*' when they are the same), and both are named in the last lines.\n"
    "The recommendation follows the one-standard-error rule: the smallest\n"
    "setting (fewest coefficients, then fewest surface terms) whose held-out rms\n"
    "is within one standard error of the best's, the standard error being the\n"
    "standard deviation of the best setting's interior planes' rms over the\n"
    "root of their number; differences within that are noise, and a smaller\n"
    "setting makes a smaller table that is less likely to fit the noise.\n"
    "Settings that cannot be fitted (an order above the number of planes less\n"
    "one, or a plane with fewer samples than terms) are listed as such.\n"
    "\n"
    "  LIST            comma-separated whole numbers or ranges: 2-5 or 6,10,15,21\n"
    "  --orders LIST   orders to try (default 2-5)\n"
    "  --intp LIST     surface terms to try (default 6,10,15,21: the complete\n"
    "                  polynomials of degree 2 to 5)\n"
    "  --planes N      read exactly N plane files (default: up to the first\n"
    "                  missing one)\n"
    "  --json FILE     also write {\"settings\": [{\"order\", \"intp\", \"heldout\":\n"
    "                  {\"count\", \"rms\", \"p99\", \"max\", \"mean\"}}], \"best\":\n"
    "                  {\"order\", \"intp\"}, \"recommended\": {\"order\", \"intp\",\n"
    "                  \"standard_error\", \"planes\", \"reason\"}}; a setting that cannot\n"
    "                  be fitted has \"heldout\": null and its \"reason\"\n"
    "  --plot FILE.png held-out rms (log scale, um) against order, one line per\n"
    "                  intp_order, the recommended setting circled\n"
    "  --threads N     threads to use (default: every core)\n"
    "\n"
    "On a terminal a progress bar is drawn when the sweep takes longer than a\n"
    "second.\n";

// The size limits quoted here (1 % outside, half covered) are applied by screening::TableMismatch,
// not in this command; the two acceptance limits are applied by Acceptance.
const char kCheckHelp[] =
    "usage: coftool check PLANEDIR FILE.cof [--planes N] [--json FILE]\n"
    "                     [--max-rms MM] [--max-abs MM]\n"
    "\n"
    "In-sample errors of an existing table: for each sample of each plane file,\n"
    "the table's polynomial at the sample's nearest pixel, evaluated at the\n"
    "sample's raw phase, minus the sample's height (mm); rms, 99th percentile\n"
    "of |error|, largest |error| and mean per plane and over all planes.\n"
    "A table of another size than the samples' image is refused (status 1):\n"
    "more than 1 % of the samples outside it (a table too small, or its sides\n"
    "swapped), or samples covering less than half of it (a table too large); a\n"
    "few samples outside are counted and left out.\n"
    "\n"
    "  --planes N    read exactly N plane files (default: up to the first\n"
    "                missing one)\n"
    "  --json FILE   also write {\"planes\": [{\"plane\", \"count\", \"outside\",\n"
    "                \"rms\", \"p99\", \"max\", \"mean\"}], \"all\": {...}}\n"
    "  --max-rms MM  acceptance: exit status 1 when the rms over all planes\n"
    "                exceeds MM\n"
    "  --max-abs MM  acceptance: exit status 1 when the largest |error|\n"
    "                exceeds MM\n"
    "\n"
    "With a limit, the last line says whether the table passes; a table without\n"
    "any sample on it fails.\n";

namespace {

// Bounds an explicit --threads only; the default of every core does not pass this test.
constexpr int kMostThreads = 256;
// Applied twice: to the length of one list in ParseList, and to the number of order and intp pairs
// in SweepCommand.
constexpr int kMostSettings = 1000;
// A first bound on both order and intp, taken before any plane is read; whether the planes can
// support the value is found out later.
constexpr int kLargestSetting = 1000;
// Statistics are in mm and the sweep chart's axis is in um: an rms of 0.0123 mm is plotted as
// 12.3.
constexpr double kMicrometres = 1000.0;

// "2-5", "6,10,15,21", "2-3,7": whole numbers from 1 to kLargestSetting.
bool ParseList(const std::string& text, std::vector<int>* values) {
    // A failure part way leaves the values read so far in the list, so callers use it only when
    // the result is true.
    values->clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                               : comma - start);
        // The first dash splits the item: "2-5" gives the ends 2 and 5, while "7" has none and is
        // read as a single number.
        const std::size_t dash = item.find('-');
        int lo = 0, hi = 0;
        if (dash == std::string::npos) {
            if (!ParseCount(item, 1, kLargestSetting, &lo))
                return false;
            // A single number becomes a range of one, so the loop below serves both forms.
            hi = lo;
        } else if (!ParseCount(item.substr(0, dash), 1, kLargestSetting, &lo) ||
                   !ParseCount(item.substr(dash + 1), 1, kLargestSetting, &hi) || hi < lo) {
            return false;
        }
        // Values keep the order they were typed in and repeats stay: "2-3,2" gives 2, 3, 2.
        for (int v = lo; v <= hi; ++v) {
            // Tested before the value is added, so a list can hold exactly kMostSettings values:
            // "1-1000" is accepted and "1-1000,5" is refused at its last value.
            if (values->size() >= static_cast<std::size_t>(kMostSettings))
                return false;
            values->push_back(v);
        }
        if (comma == std::string::npos)
            return true;
        // After a trailing comma this equals the text's length, which substr still accepts: the
        // next item is then the empty string, not an exception.
        start = comma + 1;
    }
}

// The options every command shares: --planes, --threads, --json, --plot.
struct Common {
    // 0 means the option was not given; validation::ReadPlanes then gets a count of 0.
    int planes = 0;
    // 0 means every core, as ProcessPool reads it.
    int threads = 0;
    // An empty name means the file is not wanted; the same holds for plot.
    std::string json;
    std::string plot;
};

// Fills c from the options that were given and leaves the defaults of the others. On a bad value
// it reports the usage error, puts the exit status in *status and returns false; on success
// *status is untouched, so the caller must set it beforehand.
bool ReadCommon(const char* cmd, const Parsed& p, Common* c, int* status) {
    if (const std::vector<std::string>* v = p.Option("--planes")) {
        // The range starts at 1, which keeps 0 free to mean "not given" in Common.
        if (!ParseCount(v->at(0), 1, 1000000, &c->planes)) {
            *status = Usage(cmd, "--planes takes a whole number from 1, not '" + v->at(0) + "'");
            return false;
        }
    }
    if (const std::vector<std::string>* v = p.Option("--threads")) {
        if (!ParseCount(v->at(0), 1, kMostThreads, &c->threads)) {
            *status = Usage(cmd, "--threads takes a whole number from 1 to " +
                                     std::to_string(kMostThreads) + ", not '" + v->at(0) + "'");
            return false;
        }
    }
    if (const std::vector<std::string>* v = p.Option("--json"))
        c->json = v->at(0);
    if (const std::vector<std::string>* v = p.Option("--plot")) {
        c->plot = v->at(0);
        // Tested while the arguments are read, so a wrong name ends the command before any file is
        // read or fit is made.
        if (!IsPngPath(c->plot)) {
            *status = Usage(cmd, "--plot writes a PNG picture: its name must end in .png");
            return false;
        }
    }
    return true;
}

// Returns a whole JSON object with its braces as the very first and last characters. The per-plane
// entries depend on that: they cut off one or both braces to merge these fields into a larger
// object, so no space or newline may be added at either end.
std::string JsonStats(const validation::Stats& s) {
    return "{\"count\": " + std::to_string(s.count) + ", \"rms\": " + JsonNumber(s.rms) +
           ", \"p99\": " + JsonNumber(s.p99) + ", \"max\": " + JsonNumber(s.max) +
           ", \"mean\": " + JsonNumber(s.mean) + "}";
}

// Hands the progress on to the terminal's bar once a second has passed.
class SweepProgress {
  public:
    // Updates in the first second are dropped, so a short run draws no bar. Without an enabled bar
    // it returns before the clock is read.
    void Update(long done, long total) {
        if (!bar_.Enabled())
            return;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (elapsed >= 1.0 || bar_shown_) {
            bar_shown_ = true;
            bar_.Update(done, total);
        }
    }
    // Called by the commands whether or not an update has reached the bar.
    void Finish() { bar_.Finish(); }

  private:
    ProgressBar bar_{"fits"};
    // The second is counted from the construction of this object, so it belongs just before the
    // fits; made earlier, it would count the reading of the planes too. The steady clock keeps a
    // change of the system time out of it.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool bar_shown_ = false;
};

std::string Cell(double v) {
    if (!std::isfinite(v))
        return "nan";
    // Large enough for any height error of realistic size; a longer number is cut by snprintf and
    // still terminated.
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// The quality commands run short bursts of work on every core, each thread
// allocating and freeing blocks of up to a few megabytes (the surfaces' work
// arrays, the fits' columns): the memory is kept for the process's short life
// (memorypolicy.h).
void KeepMemory() {
    memorypolicy::KeepFreedMemory();
}

// The worker threads of a command, kept until the process ends.  A thread that
// ends before returns the unused part of its stack to the system, which
// flushes the TLB of every other running thread of the process: for nothing,
// just before the process ends.  Reachable from here, so not a leak.
tablebuilder::ThreadPool* processPool = nullptr;

// The pool for a command of threads threads (0: every core), the caller's
// included.
tablebuilder::ThreadPool& ProcessPool(int threads) {
    // Only the first call decides the size; a later call with another count gets the existing
    // pool. The calling thread works as well, hence the one less: --threads 4 makes three workers
    // and --threads 1 makes none. The pointer has no lock, so the call belongs on the command's
    // own thread, before any work is handed out.
    if (processPool == nullptr)
        processPool = new tablebuilder::ThreadPool(
            (threads > 0 ? threads : tablebuilder::EveryCore()) - 1);
    return *processPool;
}

// Reads the plane files of folder into planes. A failure is reported under the command's name, its
// exit status goes to *status and the result is false. The pool is optional: the held-out commands
// lend theirs for the reading, check passes none.
bool Load(const char* cmd, const std::string& folder, int count,
          std::vector<validation::Plane>* planes, int* status,
          tablebuilder::ThreadPool* pool = nullptr) {
    std::string error;
    if (!validation::ReadPlanes(folder, count, planes, &error, pool)) {
        *status = Failure(cmd, error);
        return false;
    }
    return true;
}

// No output (--json, --plot) may replace an input (a plane file, the table or
// ripple file named by other) or the other output.
bool OutputsApart(const char* cmd, const std::vector<validation::Plane>& planes,
                  const std::string& other, const Common& common, int* status) {
    // The planes must have been read already, since their paths are the inputs. Inputs are entered
    // before either output is asked about, because an output can only be compared with names
    // already entered. The JSON name is tested first, and a refusal there ends the chain with
    // *status set.
    CommandFiles files;
    for (const validation::Plane& plane : planes)
        files.Input(plane.path);
    if (!other.empty())
        files.Input(other);
    return (common.json.empty() || files.Output(cmd, common.json, status)) &&
           (common.plot.empty() || files.Output(cmd, common.plot, status));
}

// The verdict of check's acceptance limits (not-a-number: not given) on the
// errors over all planes: a line saying why, and the exit status.
int Acceptance(const validation::Stats& all, double maxRms, double maxAbs) {
    // Without a limit there is no verdict line and the status is success, whatever the errors are.
    if (std::isnan(maxRms) && std::isnan(maxAbs))
        return kOk;
    // Collects the reasons, joined by "; ", so one run names every limit that was broken; empty at
    // the end means a pass.
    std::string failed;
    // A failure in its own right: statistics of no samples say nothing about the table, even if
    // they happen to lie within the limits.
    if (all.count == 0)
        failed = "no sample falls on the table";
    // Written as "not within" instead of "greater than" so that a not-a-number rms fails: it
    // compares false with everything. A value equal to the limit passes, so an rms of exactly 0.05
    // meets --max-rms 0.05. The comparison uses the full value, not the four decimals printed.
    if (!std::isnan(maxRms) && !(all.rms <= maxRms))
        failed += (failed.empty() ? "" : "; ") + std::string("rms ") + Cell(all.rms) +
                  " mm exceeds --max-rms " + Number(maxRms) + " mm";
    if (!std::isnan(maxAbs) && !(all.max <= maxAbs))
        failed += (failed.empty() ? "" : "; ") + std::string("largest |error| ") + Cell(all.max) +
                  " mm exceeds --max-abs " + Number(maxAbs) + " mm";
    // The reasons appear twice: as the verdict line on stdout, and in the message to Failure,
    // whose result becomes the exit status.
    if (!failed.empty()) {
        std::printf("FAIL: %s\n", failed.c_str());
        return Failure("check", "the table fails its acceptance limits: " + failed);
    }
    std::printf("PASS: rms %s mm, largest |error| %s mm within the limits\n", Cell(all.rms).c_str(),
                Cell(all.max).c_str());
    return kOk;
}

}  // namespace

// Leaves one plane out at a time for a single order and intp. Tests that need only the arguments
// come first, then those that need the planes, then the fits; files are written last, so a failed
// write still leaves the printed results.
int ValidateCommand(int argc, char** argv) {
    const char* cmd = "validate";
    Parsed p = ParseArgs(argc, argv,
                         {{"--order", 1}, {"--intp", 1}, {"--planes", 1}, {"--json", 1},
                          {"--plot", 1}, {"--threads", 1}, {"--ripple", 1}});
    if (p.help)
        return Help(kValidateHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one folder of plane files");
    // Neither setting has a default, so both options must be present before their values are
    // looked at.
    int order = 0, intp = 0;
    const std::vector<std::string>* o = p.Option("--order");
    const std::vector<std::string>* i = p.Option("--intp");
    if (!o || !i)
        return Usage(cmd, "--order and --intp are required");
    if (!ParseCount(o->at(0), 1, kLargestSetting, &order))
        return Usage(cmd, "--order takes a whole number from 1, not '" + o->at(0) + "'");
    if (!ParseCount(i->at(0), 1, kLargestSetting, &intp))
        return Usage(cmd, "--intp takes a whole number from 1, not '" + i->at(0) + "'");
    Common common;
    int status = kOk;
    if (!ReadCommon(cmd, p, &common, &status))
        return status;

    // Set before the threads start and the planes are read, so that their blocks already fall
    // under the policy.
    KeepMemory();
    // The threads start while the plane files are opened, and read them.
    tablebuilder::ThreadPool& pool = ProcessPool(common.threads);
    std::vector<validation::Plane> planes;
    if (!Load(cmd, p.positional[0], common.planes, &planes, &status, &pool))
        return status;
    // The ripple file is read only after the first validation, but its name is needed now: it is
    // an input that no output may replace.
    const std::vector<std::string>* rippleInput = p.Option("--ripple");
    if (!OutputsApart(cmd, planes, rippleInput ? rippleInput->at(0) : "", common, &status))
        return status;
    // An empty reason means the setting can be fitted. Leaving a plane out costs one point per
    // pixel: of 5 planes 4 remain, which determine at most 4 coefficients, so order 5 is refused
    // there.
    const std::string reason = validation::Unfittable(planes, order, intp);
    if (!reason.empty())
        return Failure(cmd, "cannot fit order " + std::to_string(order) + ", intp " +
                                std::to_string(intp) + ": " + reason);

    validation::Options options;
    // The pool is borrowed, not owned; it outlives the options because it is kept until the
    // process ends.
    options.pool = &pool;
    options.threads = common.threads;
    options.keepErrors = true;  // for the plot and the worst samples
    SweepProgress progress;
    // Captures progress by reference, and options is passed on again for the ripple run below, so
    // progress has to stay in scope for the whole function.
    options.progress = [&progress](long done, long total) { progress.Update(done, total); };
    validation::Result r = validation::Validate(planes, order, intp, options);
    // Ends the bar before the first line of the table is printed.
    progress.Finish();
    const std::vector<validation::Standout> standouts = validation::Standouts(planes, r);

    std::printf("order %d, intp %d, %zu planes; held-out errors in mm\n", order, intp,
                planes.size());
    std::printf("%-6s %-9s %8s %10s %10s %10s %10s\n", "plane", "role", "count", "rms", "p99",
                "max", "mean");
    for (const validation::PlaneResult& pr : r.planes) {
        // The widths repeat those of the heading above and the summary below; change the three
        // together or the columns no longer line up.
        std::printf("%-6d %-9s %8zu %10s %10s %10s %10s\n", pr.plane,
                    validation::RoleName(pr.role), pr.stats.count, Cell(pr.stats.rms).c_str(),
                    Cell(pr.stats.p99).c_str(), Cell(pr.stats.max).c_str(),
                    Cell(pr.stats.mean).c_str());
    }
    // Goes to stderr, which keeps the table on stdout free of warnings for a program that reads
    // it.
    if (r.unfitted > 0) {
        std::fprintf(stderr,
                     "coftool validate: warning: %zu samples could not be fitted (phase values "
                     "that are not finite) and are left out\n",
                     r.unfitted);
    }
    std::printf("%-6s %-9s %8zu %10s %10s %10s %10s\n", "all", "interior", r.heldout.count,
                Cell(r.heldout.rms).c_str(), Cell(r.heldout.p99).c_str(),
                Cell(r.heldout.max).c_str(), Cell(r.heldout.mean).c_str());
    for (const validation::Standout& so : standouts) {
        std::printf(
            "plane %d stands out: rms %s mm, %.0f times the median plane's; its worst "
            "samples:\n",
            so.plane, Cell(so.rms).c_str(), so.ratio);
        // A sample with a known line is named as path:line, for example plane3.txt:120. When line
        // is not positive, its number within the plane is given instead, as in plane3.txt:sample
        // 57.
        for (const validation::WorstSample& w : so.worst) {
            std::printf("  %s:%s (x %g, y %g): %s mm\n", so.path.c_str(),
                        w.line > 0 ? std::to_string(w.line).c_str()
                                   : ("sample " + std::to_string(w.sample)).c_str(),
                        w.x, w.y, Cell(w.error).c_str());
        }
    }
    if (!standouts.empty()) {
        std::printf(
            "'coftool screen' repairs or drops such samples (fringe-order faults, "
            "spikes, shadows) before the table is built\n");
    }

    std::string error;
    const std::vector<std::string>* ripplePath = p.Option("--ripple");
    validation::Result withoutRipple;
    if (ripplePath) {
        // A second complete validation with the same order, intp and options, this time with the
        // ripple taken out of the planes. The first result r stays as it was, and the two interior
        // summaries are compared to give the explained share.
        if (!ValidateWithoutRipple(ripplePath->at(0), planes, order, intp, options,
                                   &withoutRipple, &error))
            return Failure(cmd, error);
        std::printf("%s\n", RippleExplains(r.heldout, withoutRipple.heldout).c_str());
    }
    if (!common.json.empty()) {
        std::string json = "{\"order\": " + std::to_string(order) +
                           ", \"intp\": " + std::to_string(intp) + ", \"planes\": [";
        for (std::size_t k = 0; k < r.planes.size(); ++k) {
            const validation::PlaneResult& pr = r.planes[k];
            const std::string stats = JsonStats(pr.stats);
            // Stays empty for a plane that does not stand out, so its entry has no "stands_out"
            // key at all instead of a false one.
            std::string worst;
            for (const validation::Standout& so : standouts) {
                if (so.plane != pr.plane)
                    continue;
                worst = ", \"stands_out\": true, \"worst\": [";
                for (std::size_t j = 0; j < so.worst.size(); ++j) {
                    const validation::WorstSample& w = so.worst[j];
                    // Both the line and the sample number are written as they are; a reader has to
                    // make the choice between them that the printed list makes above.
                    worst += std::string(j ? ", " : "") + "{\"line\": " + std::to_string(w.line) +
                             ", \"sample\": " + std::to_string(w.sample) +
                             ", \"x\": " + JsonNumber(w.x) + ", \"y\": " + JsonNumber(w.y) +
                             ", \"error\": " + JsonNumber(w.error) + "}";
                }
                worst += "]";
            }
            // The substr cuts both braces off the statistics so that their fields sit directly in
            // the plane's object: {"count": 9, ...} becomes "count": 9, .... The closing brace
            // comes after worst, which brings its own leading comma when it is not empty.
            json += std::string(k ? ", " : "") + "{\"plane\": " + std::to_string(pr.plane) +
                    ", \"role\": \"" + validation::RoleName(pr.role) + "\", " +
                    stats.substr(1, stats.size() - 2) + worst + "}";
        }
        // Records the inputs and settings behind the numbers. The thread count is not among them.
        Provenance made;
        made.command = "validate";
        made.settings = {{"planes", p.positional[0]},
                         {"order", std::to_string(order)},
                         {"intp", std::to_string(intp)}};
        if (ripplePath)
            made.settings.push_back({"ripple", ripplePath->at(0)});
        json += "], \"heldout\": " + JsonStats(r.heldout);
        if (ripplePath) {
            json += ", \"ripple\": {\"heldout\": " + JsonStats(withoutRipple.heldout) +
                    ", \"explained\": " +
                    JsonNumber(RippleShare(r.heldout, withoutRipple.heldout)) + "}";
        }
        json += ", \"kind\": \"fringecal-validate\", \"version\": 1, \"provenance\": " +
                ProvenanceJson(made) + "}\n";
        // A failure here ends the command before the plot is drawn.
        if (!WriteText(common.json, json, &error))
            return Failure(cmd, error);
    }
    if (!common.plot.empty()) {
        if (!WritePng(common.plot, DrawErrorChart(HeldOutChart(r, order, intp)), &error))
            return Failure(cmd, error);
    }
    return kOk;
}

// Validates each pair from the two lists and picks a best and a recommended setting. Unlike in
// validate, a pair that cannot be fitted does not end the command: it stays in the results with
// its reason, and the table, the JSON and the chart each have a form for it.
int SweepCommand(int argc, char** argv) {
    const char* cmd = "sweep";
    Parsed p = ParseArgs(argc, argv,
                         {{"--orders", 1}, {"--intp", 1}, {"--planes", 1}, {"--json", 1},
                          {"--plot", 1}, {"--threads", 1}});
    if (p.help)
        return Help(kSweepHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one folder of plane files");
    // Without lists: pixel polynomials of 2 to 5 coefficients (linear to
    // quartic in the phase) over the complete surfaces of degree 2 to 5.
    const std::vector<std::string>* o = p.Option("--orders");
    // The lists are kept as text as well as numbers, because the provenance in the JSON records
    // them as typed, or the defaults when they were not given.
    const std::vector<std::string>* i = p.Option("--intp");
    const std::string orderList = o ? o->at(0) : "2-5";
    const std::string intpList = i ? i->at(0) : "6,10,15,21";
    std::vector<int> orders, intps;
    if (!ParseList(orderList, &orders) || !ParseList(intpList, &intps)) {
        return Usage(cmd, "a LIST is whole numbers from 1 to " + std::to_string(kLargestSetting) +
                              " or ranges such as 2-5, separated by commas");
    }
    // Each list holds at most 1000 values, so the product stays at or below a million and cannot
    // overflow. 40 orders with 25 surface sizes make 1000 and pass; 26 sizes make 1040 and are
    // refused.
    if (orders.size() * intps.size() > static_cast<std::size_t>(kMostSettings))
        return Usage(cmd, "at most " + std::to_string(kMostSettings) + " settings at once");
    Common common;
    int status = kOk;
    if (!ReadCommon(cmd, p, &common, &status))
        return status;

    KeepMemory();
    // The threads start while the plane files are opened, and read them.
    tablebuilder::ThreadPool& pool = ProcessPool(common.threads);
    std::vector<validation::Plane> planes;
    if (!Load(cmd, p.positional[0], common.planes, &planes, &status, &pool))
        return status;
    // The planes are the only inputs here, hence the empty name.
    if (!OutputsApart(cmd, planes, "", common, &status))
        return status;

    validation::Options options;
    options.pool = &pool;
    options.threads = common.threads;
    options.endPlanes = false;  // a sweep reports the interior planes only
    SweepProgress progress;
    options.progress = [&progress](long done, long total) { progress.Update(done, total); };
    const std::vector<validation::Result> results =
        validation::Sweep(planes, orders, intps, options);
    progress.Finish();
    // best and recommended are positions in results, so results must not be reordered or filtered
    // from here on. A negative best means that no setting could be chosen.
    const validation::Recommendation advice = validation::Recommend(results);
    const int best = advice.best;

    std::printf("%zu planes; interior held-out errors in mm\n", planes.size());
    std::printf("  %5s %5s %8s %10s %10s %10s\n", "order", "intp", "count", "rms", "p99", "max");
    std::size_t unfitted = 0;
    for (std::size_t k = 0; k < results.size(); ++k) {
        const validation::Result& r = results[k];
        // The best is tested first, so a setting that is both best and recommended gets '*'.
        const char mark = static_cast<int>(k) == best                 ? '*'
                          : static_cast<int>(k) == advice.recommended ? '+'
                                                                      : ' ';
        if (!r.fitted) {
            std::printf("%c %5d %5d   not fitted: %s\n", mark, r.order, r.intp, r.reason.c_str());
            continue;
        }
        // Adds up over the settings, so one bad sample counts once for each setting that met it: 3
        // samples left out in each of 16 settings give 48. That is why the warning speaks of
        // sample fits, not samples.
        unfitted += r.unfitted;
        std::printf("%c %5d %5d %8zu %10s %10s %10s\n", mark, r.order, r.intp, r.heldout.count,
                    Cell(r.heldout.rms).c_str(), Cell(r.heldout.p99).c_str(),
                    Cell(r.heldout.max).c_str());
    }
    if (unfitted > 0) {
        std::fprintf(stderr,
                     "coftool sweep: warning: %zu sample fits could not be made (phase values "
                     "that are not finite) and are left out\n",
                     unfitted);
    }
    // Must be tested before either position is converted: a negative one would turn into a huge
    // index. The recommended position is used only under this same condition, here and further
    // down.
    if (best >= 0) {
        const validation::Result& b = results[static_cast<std::size_t>(best)];
        std::printf("best: order %d, intp %d (held-out rms %s mm)\n", b.order, b.intp,
                    Cell(b.heldout.rms).c_str());
        const validation::Result& c = results[static_cast<std::size_t>(advice.recommended)];
        std::printf("recommended: order %d, intp %d (held-out rms %s mm): %s\n", c.order, c.intp,
                    Cell(c.heldout.rms).c_str(), advice.reason.c_str());
    } else {
        std::printf("best: none (no setting could be fitted with interior planes)\n");
    }

    std::string error;
    if (!common.json.empty()) {
        std::string json = "{\"settings\": [";
        for (std::size_t k = 0; k < results.size(); ++k) {
            const validation::Result& r = results[k];
            // The value of "heldout" is either the statistics object or null, and with null the
            // reason follows as a key of its own in the same entry.
            json += std::string(k ? ", " : "") + "{\"order\": " + std::to_string(r.order) +
                    ", \"intp\": " + std::to_string(r.intp) + ", \"heldout\": " +
                    (r.fitted ? JsonStats(r.heldout)
                              : "null, \"reason\": " + JsonString(r.reason)) +
                    "}";
        }
        json += "], \"best\": ";
        // Both keys are written in either case: with nothing to choose, "best" and "recommended"
        // are null, so a reader can rely on finding them.
        if (best >= 0) {
            const validation::Result& b = results[static_cast<std::size_t>(best)];
            const validation::Result& c = results[static_cast<std::size_t>(advice.recommended)];
            json += "{\"order\": " + std::to_string(b.order) +
                    ", \"intp\": " + std::to_string(b.intp) +
                    "}, \"recommended\": {\"order\": " + std::to_string(c.order) +
                    ", \"intp\": " + std::to_string(c.intp) +
                    ", \"standard_error\": " + JsonNumber(advice.standardError) +
                    ", \"planes\": " + std::to_string(advice.planes) +
                    ", \"reason\": " + JsonString(advice.reason) + "}";
        } else {
            json += "null, \"recommended\": null";
        }
        // The lists go in as text, so ranges such as 2-5 are not expanded.
        Provenance made;
        made.command = "sweep";
        made.settings = {{"planes", p.positional[0]}, {"orders", orderList}, {"intp", intpList}};
        json += ", \"kind\": \"fringecal-sweep\", \"version\": 1, \"provenance\": " +
                ProvenanceJson(made) + "}\n";
        if (!WriteText(common.json, json, &error))
            return Failure(cmd, error);
    }
    if (!common.plot.empty()) {
        LineChart chart;
        chart.title = "Held-out rms over the interior planes";
        chart.xLabel = "order (coefficients of each pixel's polynomial)";
        chart.yLabel = "held-out rms [\u00b5m]";
        chart.logY = true;
        chart.integerX = true;
        // One line per surface size: each pass picks the results with its intp out of the full
        // list, whatever their order there.
        for (std::size_t n = 0; n < intps.size(); ++n) {
            Series s;
            s.label = "intp_order " + std::to_string(intps[n]);
            s.color = SeriesColor(static_cast<int>(n), static_cast<int>(intps.size()));
            for (const validation::Result& r : results) {
                if (r.intp != intps[n])
                    continue;
                s.x.push_back(r.order);
                // A setting that could not be fitted keeps its order on the x axis with a
                // not-a-number height, so x and y stay the same length and no false error value is
                // plotted.
                s.y.push_back(r.fitted ? r.heldout.rms * kMicrometres : std::nan(""));
            }
            chart.series.push_back(std::move(s));
        }
        // Without a best setting the chart is still drawn, with no mark.
        if (best >= 0) {
            const validation::Result& b = results[static_cast<std::size_t>(best)];
            // The recommended setting is marked, the best named beside it.
            const validation::Result& c = results[static_cast<std::size_t>(advice.recommended)];
            chart.mark = true;
            chart.markX = c.order;
            chart.markY = c.heldout.rms * kMicrometres;
            // The mark needs the position of the line, not its intp value. If --intp repeats a
            // value, the last line with it is marked.
            for (std::size_t n = 0; n < intps.size(); ++n) {
                if (intps[n] == c.intp)
                    chart.markSeries = n;
            }
            chart.markLabel =
                "recommended: " + std::to_string(c.order) + ", " + std::to_string(c.intp);
            // Only when the two differ is the best added, as in "recommended: 3, 10 (best: 5,
            // 21)"; the numbers are order and intp.
            if (advice.recommended != best)
                chart.markLabel +=
                    " (best: " + std::to_string(b.order) + ", " + std::to_string(b.intp) + ")";
        }
        if (!WritePng(common.plot, DrawLineChart(chart), &error))
            return Failure(cmd, error);
    }
    return kOk;
}

// Evaluates a finished table on the planes, with no fitting. The table is read and tested before
// the planes, so an unusable coefficient file is refused without reading them.
int CheckCommand(int argc, char** argv) {
    const char* cmd = "check";
    Parsed p =
        ParseArgs(argc, argv, {{"--planes", 1}, {"--json", 1}, {"--max-rms", 1}, {"--max-abs", 1}});
    if (p.help)
        return Help(kCheckHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 2)
        return Usage(cmd, "expected a folder of plane files and a coefficient file");
    Common common;
    int status = kOk;
    // Shared with the other commands; the option list above offers only --planes and --json of the
    // common ones.
    if (!ReadCommon(cmd, p, &common, &status))
        return status;
    // The acceptance limits, in mm; not-a-number when not given.
    double limits[2] = {std::nan(""), std::nan("")};
    // Same order as limits: the index links a name to its value, and Acceptance receives them as
    // rms first, then largest error.
    const char* const limitNames[2] = {"--max-rms", "--max-abs"};
    for (int k = 0; k < 2; ++k) {
        if (const std::vector<std::string>* v = p.Option(limitNames[k])) {
            // The negated comparison also refuses a typed not-a-number, which would otherwise pass
            // for a limit that was never given. 0 is allowed and demands an exact table.
            if (!ParseDouble(v->at(0).c_str(), &limits[k]) || !(limits[k] >= 0.0))
                return Usage(cmd, std::string(limitNames[k]) +
                                      " takes a length in mm, 0 or more, not '" + v->at(0) + "'");
        }
    }
    tablebuilder::coefficientfile::Table table;
    std::string error;
    // Its result is not used: whatever it says about the name, the command goes on to read the
    // file.
    WarnUnlessCofName(cmd, p.positional[1]);
    if (!tablebuilder::coefficientfile::Read(p.positional[1], &table, &error))
        return Failure(cmd, error);
    if (table.MatrixCount() == 0)
        return Failure(cmd, p.positional[1] + " holds no coefficients");
    std::vector<validation::Plane> planes;
    if (!Load(cmd, p.positional[0], common.planes, &planes, &status))
        return status;
    // The table counts as an input here, so --json cannot name it.
    if (!OutputsApart(cmd, planes, p.positional[1], common, &status))
        return status;
    // Pointers into planes, not copies: planes must not grow, shrink or be reassigned while
    // samples is in use.
    std::vector<const std::vector<screening::PlaneSample>*> samples;
    for (const validation::Plane& plane : planes)
        samples.push_back(&plane.samples);
    // Comes before the errors are computed, because on a table of another size the samples would
    // be compared with the wrong pixels and the figures would look valid but mean nothing.
    const std::string mismatch = screening::TableMismatch(samples, table.Width(), table.Height());
    if (!mismatch.empty())
        return Failure(cmd, p.positional[1] + " does not fit the plane files: " + mismatch);
    const validation::CheckResult r = validation::Check(planes, table);

    std::printf("%s on %zu planes; in-sample errors in mm\n", p.positional[1].c_str(),
                planes.size());
    std::printf("%-6s %8s %8s %10s %10s %10s %10s\n", "plane", "count", "outside", "rms", "p99",
                "max", "mean");
    // The samples outside the table have a column of their own next to the count, so a plane that
    // lies partly off the table can be recognised.
    for (const validation::CheckPlane& cp : r.planes) {
        std::printf("%-6d %8zu %8zu %10s %10s %10s %10s\n", cp.plane, cp.stats.count, cp.outside,
                    Cell(cp.stats.rms).c_str(), Cell(cp.stats.p99).c_str(),
                    Cell(cp.stats.max).c_str(), Cell(cp.stats.mean).c_str());
    }
    std::printf("%-6s %8zu %8zu %10s %10s %10s %10s\n", "all", r.all.count, r.outside,
                Cell(r.all.rms).c_str(), Cell(r.all.p99).c_str(), Cell(r.all.max).c_str(),
                Cell(r.all.mean).c_str());
    // These samples are missing from the statistics above; the warning is the one place where
    // their number is reported, as the JSON does not carry it.
    if (r.nonfinite > 0) {
        std::fprintf(stderr,
                     "coftool check: warning: %zu samples fall on pixels whose polynomial gives "
                     "no finite height and are left out\n",
                     r.nonfinite);
    }
    if (!common.json.empty()) {
        std::string json = "{\"planes\": [";
        for (std::size_t k = 0; k < r.planes.size(); ++k) {
            const validation::CheckPlane& cp = r.planes[k];
            // Only the opening brace is cut off the statistics, unlike in validate: their closing
            // brace ends the plane's object, since no field follows them. Plane 1 with nothing
            // outside starts {"plane": 1, "outside": 0, "count": ....
            json += std::string(k ? ", " : "") + "{\"plane\": " + std::to_string(cp.plane) +
                    ", \"outside\": " + std::to_string(cp.outside) + ", " +
                    JsonStats(cp.stats).substr(1);
        }
        // The checksum is taken from the table in memory, so the results stay tied to its contents
        // even if the file of that name is replaced later.
        Provenance made;
        made.command = "check";
        made.table = p.positional[1];
        made.tableCrc32 = TableChecksum(table);
        made.settings = {{"planes", p.positional[0]}};
        json += "], \"all\": " + JsonStats(r.all) +
                ", \"kind\": \"fringecal-check\", \"version\": 1, \"provenance\": " +
                ProvenanceJson(made) + "}\n";
        if (!WriteText(common.json, json, &error))
            return Failure(cmd, error);
    }
    // Comes last so that the JSON is written for a table that fails its limits too; the verdict is
    // then the final line and decides the exit status.
    return Acceptance(r.all, limits[0], limits[1]);
}

}  // namespace coftool
