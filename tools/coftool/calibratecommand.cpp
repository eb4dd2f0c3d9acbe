// coftool calibrate: the calibration run of the Mirelund plug-in (the same
// job, the same table and run log), from any folder, with named options, and
// with an exit status that says whether the table is good to use.
#include "calibratecommand.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibrationjob.h"
#include "cli.h"
#include "eventlog.h"
#include "numeric/unitarrays.h"
#include "pixelloop.h"
#include "planeset.h"
#include "screening.h"
#include "settingsfile.h"
#include "threadpool.h"

namespace coftool {

// The ranges and defaults told here are kept by hand in step with the checks in CalibrateCommand,
// such as surfaces.cof for a missing --out, so a change to one needs the same change to the other.
const char kCalibrateHelp[] =
    "usage: coftool calibrate PLANEDIR --size WxH --order N --intp T [--out FILE]\n"
    "                         [--planes N] [--threads K] [--settings FILE]\n"
    "\n"
    "Builds the calibration tables from PLANEDIR/plane1.txt, plane2.txt, ... as\n"
    "the Mirelund plug-in builds them: the same coefficient file (byte for byte)\n"
    "and the same run log beside it (FILE with its last three characters\n"
    "replaced by 'err'), and the plug-in's messages on the standard output.\n"
    "\n"
    "  --size WxH   the table's width (columns) and height (rows) in pixels\n"
    "  --order N    coefficients of each pixel's polynomial in the phase\n"
    "  --intp T     terms of each plane's phase surface\n"
    "  --out FILE   the coefficient file (default: surfaces.cof)\n"
    "  --planes N   read exactly N plane files (default: up to the first\n"
    "               missing one)\n"
    "  --threads K  threads to use (default: every core); the table is the\n"
    "               same to the last bit for every count\n"
    "  --settings FILE\n"
    "               a settings file (fringecal-settings 1, as the window's Save\n"
    "               settings writes it): its size, order, intp and table stand\n"
    "               in for --size, --order, --intp and --out where those are not\n"
    "               given (a table named there is relative to PLANEDIR), so that a\n"
    "               calibration can be repeated exactly\n"
    "\n"
    "Exit status 0 only when the table is good to use.  1, with a one-line\n"
    "reason and no file touched, when a plane file is missing, cannot be read\n"
    "or is not a regular file, when a plane has fewer samples than its\n"
    "surfaces need, when more than 1 % of the samples lie outside the table or\n"
    "they cover less than half of it (width and height swapped, a table too\n"
    "small or too large),\n"
    "or when the coefficient file or the run log is one of the plane files;\n"
    "1 as well when the calculation or the save reported an error, or a\n"
    "numeric failure ended the calculation.  2 for bad usage.\n";

namespace {

const char kCommand[] = "calibrate";
constexpr int kMostThreads = 256;

// Splits at the first lower-case x and hands each side to ParseCount, so 640x480 gives 640 and
// 480. 640x480x2 is refused because 480x2 is not a whole number, and so is a size with an empty
// side. The width may already be stored when the height fails, so the caller must not use either
// value after false.
bool ParseSize(const std::string& text, int* width, int* height) {
    const std::size_t x = text.find('x');
    return x != std::string::npos &&
           ParseCount(text.substr(0, x), 1, std::numeric_limits<int>::max(), width) &&
           ParseCount(text.substr(x + 1), 1, std::numeric_limits<int>::max(), height);
}

// The event log's Warning and worse entries, as the plug-in prints them; an
// Error entry makes the run a failure.
bool errorLogged = false;
// The callback gets no pointer to a run, so an Error entry is passed on through errorLogged, which
// CalibrateCommand clears before the run and reads after it. Entries below Warning are dropped.
int PrintLogEntry(int level, const char* source, const char* message) {
    if (level >= tablebuilder::Warning) {
        char name[24];
        std::printf("[%s] %s (%s)\n", tablebuilder::LogLevelName(level, name), message, source);
        if (level >= tablebuilder::Error) {
            errorLogged = true;
        }
    }
    return 0;
}

struct NumericFailureText {
    std::string text;
};

// Serves as the numeric fatal handler while the job runs. It leaves by an exception, so the job is
// unwound and control reaches the catch clause in CalibrateCommand, which can then take the
// handlers down and report.
[[noreturn]] void ThrowNumericFailure(const char* message) {
    throw NumericFailureText{message};
}

}  // namespace

// Works in stages whose order matters: the options are parsed, the planes read, the settings and
// samples tested and the output paths claimed before the job is built, so a refusal in these
// stages comes before any calculation.
int CalibrateCommand(int argc, char** argv) {
    Parsed p = ParseArgs(argc, argv,
                         {{"--size", 1}, {"--order", 1}, {"--intp", 1}, {"--out", 1},
                          {"--planes", 1}, {"--threads", 1}, {"--settings", 1}});
    if (p.help)
        return Help(kCalibrateHelp);
    if (!p.problem.empty())
        return Usage(kCommand, p.problem);
    if (p.positional.size() != 1)
        return Usage(kCommand, "takes one plane folder");
    tablebuilder::JobSettings settings;
    // A settings file fills in what the command line leaves out.
    settingsfile::Settings saved;
    if (const std::vector<std::string>* v = p.Option("--settings")) {
        std::string error;
        if (!settingsfile::Read(v->at(0), &saved, &error))
            return Failure(kCommand, error);
    }
    const std::vector<std::string>* size = p.Option("--size");
    const std::vector<std::string>* order = p.Option("--order");
    const std::vector<std::string>* intp = p.Option("--intp");
    // A zero in saved counts as not given, so each of the three may come from either place: a
    // settings file with size and order plus --intp 10 on the command line is enough.
    if ((size == nullptr && saved.width == 0) || (order == nullptr && saved.order == 0) ||
        (intp == nullptr && saved.intpOrder == 0))
        return Usage(kCommand, "needs --size, --order and --intp (or a --settings file that gives them)");
    settings.width = saved.width;
    settings.height = saved.height;
    settings.order = saved.order;
    settings.intpOrder = saved.intpOrder;
    // The saved values are already in place, so an option given here overwrites them and an absent
    // one leaves them standing.
    if (size != nullptr && !ParseSize(size->at(0), &settings.width, &settings.height))
        return Usage(kCommand, "--size takes WIDTHxHEIGHT in pixels, not '" + size->at(0) + "'");
    if (order != nullptr && !ParseCount(order->at(0), 1, 1000, &settings.order))
        return Usage(kCommand, "--order takes a whole number from 1 to 1000, not '" +
                                   order->at(0) + "'");
    if (intp != nullptr && !ParseCount(intp->at(0), 1, 1000, &settings.intpOrder))
        return Usage(kCommand, "--intp takes a whole number from 1 to 1000, not '" +
                                   intp->at(0) + "'");
    // 0 means that no number of planes was asked for; --planes cannot produce it, because
    // ParseCount starts at 1.
    int count = 0;
    if (const std::vector<std::string>* v = p.Option("--planes")) {
        if (!ParseCount(v->at(0), 1, 1000000, &count))
            return Usage(kCommand, "--planes takes a whole number from 1, not '" + v->at(0) + "'");
    }
    if (const std::vector<std::string>* v = p.Option("--threads")) {
        if (!ParseCount(v->at(0), 1, kMostThreads, &settings.threads))
            return Usage(kCommand, "--threads takes a whole number from 1 to " +
                                       std::to_string(kMostThreads) + ", not '" + v->at(0) + "'");
    }
    const std::vector<std::string>* out = p.Option("--out");
    // --out wins and is used as typed, relative to the current folder. A saved table is joined to
    // the plane folder unless it is absolute: a.cof saved for the folder planes becomes
    // planes/a.cof.
    if (out != nullptr)
        settings.coefficientPath = out->at(0);
    else if (!saved.table.empty())
        settings.coefficientPath = saved.table[0] == '/' ? saved.table
                                                         : p.positional[0] + "/" + saved.table;
    else
        settings.coefficientPath = "surfaces.cof";
    // The subtraction of 3 below is unsigned and would wrap for a shorter name.
    if (settings.coefficientPath.size() < 3)
        return Usage(kCommand, "--out needs a name of at least 3 characters");
    // The last three characters go whatever they are: surfaces.cof gives surfaces.err. The name
    // a.err gives a.err again, which the output check further down refuses as one file.
    const std::string logPath =
        settings.coefficientPath.substr(0, settings.coefficientPath.size() - 3) + "err";

    // The planes, refused as a whole where one cannot be used.
    const int threads = settings.threads > 0 ? settings.threads : tablebuilder::EveryCore();
    std::vector<tablebuilder::PlaneRead> planes;
    {
        // The pool gets one thread less than the count, so 8 gives 7 and 1 gives 0. The enclosing
        // block ends the pool's life before the calculation starts.
        tablebuilder::ThreadPool readers(threads > 1 ? threads - 1 : 0);
        tablebuilder::PlaneSetOptions options;
        options.folder = p.positional[0];
        options.count = count;
        options.pool = &readers;
        std::string error;
        if (!tablebuilder::ReadPlaneFolder(options, &planes, &error))
            return Failure(kCommand, error);
    }
    // The number of planes comes from what was read, so CheckSettings can run only after the
    // reading.
    settings.planes = static_cast<int>(planes.size());
    const std::string problem = tablebuilder::CheckSettings(settings);
    if (!problem.empty())
        return Failure(kCommand, problem);
    // A least-squares surface of N terms needs at least N samples, and both kinds of surface are
    // fitted to the same samples, so the larger number of terms decides.
    const std::size_t needed = static_cast<std::size_t>(
        std::max(settings.intpOrder, tablebuilder::kHeightSurfaceTerms));
    for (const tablebuilder::PlaneRead& plane : planes) {
        if (plane.samples.size() < needed) {
            return Failure(kCommand, plane.path + " has " + std::to_string(plane.samples.size()) +
                                         " samples, fewer than the " + std::to_string(needed) +
                                         " terms of its surfaces");
        }
    }
    // The same test of the table's size as the Python module's.
    std::vector<const std::vector<tablebuilder::planefile::PlaneSample>*> all;
    // These are pointers into planes, good only until the samples are moved out below.
    for (const tablebuilder::PlaneRead& plane : planes)
        all.push_back(&plane.samples);
    const std::string mismatch = screening::TableMismatch(all, settings.width, settings.height);
    if (!mismatch.empty())
        return Failure(kCommand, mismatch);
    // No output replaces an input, nor the other output.
    CommandFiles files;
    // The inputs go in first, because Output compares a path only with the files registered so
    // far.
    for (const tablebuilder::PlaneRead& plane : planes)
        files.Input(plane.path);
    if (const std::vector<std::string>* v = p.Option("--settings"))
        files.Input(v->at(0));
    int status = kOk;
    // The run log is claimed second and is therefore tested against the coefficient file as well
    // as the inputs.
    if (!files.Output(kCommand, settings.coefficientPath, &status) ||
        !files.Output(kCommand, logPath, &status))
        return status;

    std::vector<std::vector<tablebuilder::planefile::PlaneSample>> samples;
    // The samples are moved, not copied, to avoid holding them twice. Names and samples are added
    // in one pass, so entry k of sampleNames belongs to entry k of samples.
    for (tablebuilder::PlaneRead& plane : planes) {
        settings.sampleNames.push_back("plane" + std::to_string(plane.number) + ".txt");
        samples.push_back(std::move(plane.samples));
    }
    planes.clear();
    // The settings hold only a pointer, so samples must outlive the job and stay unchanged while
    // it runs.
    settings.samples = &samples;
    settings.surfaceFit = tablebuilder::dsurffit;
    settings.pixelLoop = tablebuilder::CalculatePixelPolynomials;

    // A single warning from the job is enough to make the exit status 1, even when the run itself
    // ends normally.
    bool unfitted = false;
    tablebuilder::JobReporter reporter;
    reporter.print = [](const std::string& text) { std::fputs(text.c_str(), stdout); };
    reporter.warn = [&unfitted](const std::string& text) {
        std::printf("Warning: %s\n", text.c_str());
        unfitted = true;
    };
    // The flag outlives a call, so it is cleared before the callback that can set it is installed.
    errorLogged = false;
    tablebuilder::SetLogCallback(PrintLogEntry);
    SetNumericFatalHandler(ThrowNumericFailure);
    bool ran = false;
    bool calculated = false;
    std::string failure;
    try {
        tablebuilder::CalibrationJob job(settings, reporter);
        // Run's result and the calculated flag are kept apart, because the table counts as good
        // only when both are true.
        ran = job.Run();
        calculated = job.Result().calculated;
    } catch (const NumericFailureText& e) {
        failure = "numeric failure: " + e.text;
    } catch (const NumericFailure& e) {
        failure = std::string("numeric failure: ") + e.message;
    }
    // Both catch clauses fall through to here, so the handlers are removed after a numeric failure
    // as well as after a normal end.
    SetNumericFatalHandler(nullptr);
    tablebuilder::SetLogCallback(nullptr);
    // Standard output may be buffered while the error stream is not; without the flush the closing
    // reason could appear before the messages it calls \"above\".
    std::fflush(stdout);
    if (!failure.empty())
        return Failure(kCommand, failure + " (no table written)");
    // Any one of the four signs spoils the table: Run returned false, nothing was calculated, an
    // Error entry was logged, or the job warned.
    if (!ran || !calculated || errorLogged || unfitted)
        return Failure(kCommand, "the run reported a problem above: " + settings.coefficientPath +
                                     " is not good to use");
    return kOk;
}

}  // namespace coftool
