// Mirelund(surfaces.cof, width, height, no_img, order, intp_order) builds the
// phase-to-height calibration tables of a fringe-projection camera.
//
// It reads plane1.txt ... plane<no_img>.txt from the current folder, fits a
// phase surface of intp_order terms and a height plane to each, fits every
// pixel's polynomial of order coefficients in the phase through the values of
// all planes at that pixel, and writes the coefficient file and a run log
// beside it (the path with its last three characters replaced by "err").
// Progress and errors go to the command window; the call always returns
// normally.  With an output requested, chisq = Mirelund(...) returns every
// pixel's chi-square as a height x width matrix (empty when no calculation
// ran); with none, nothing.  While the pixels are fitted, a progress bar is
// drawn on the standard error stream when that is a terminal.
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "calibrationjob.h"
#include "eventlog.h"
#include "mexhost.h"
#include "mexlogcallback.h"
#include "polynomialsurface.h"
#include "progressbar.h"
#include "residualmap.h"
#include "threadsetting.h"
#if defined(MIRELUND_REFERENCE_FORMS)
#include "reference.h"
#else
#include "pixelloop.h"
#endif

using namespace tablebuilder;

namespace {

const char kTitle[] =
    "Make phase-to-height calibration Tables with Polynomial Surface Interpolation\n";
const char kNotice[] =
    "Mirelund 1.0: per-pixel polynomials in the phase from calibration plane files\n\n";
const char kSyntax[] =
    "Syntax: Mirelund <surfaces.cof> <width> <height> <no_img> <order> <intp_order>\n";
const char kOutputs[] = "Mirelund returns at most one output: the per-pixel chi-square map\n";

// The forms of the surface fit and of the pixel loop: the fast ones, or in the
// reference build (MirelundReference) the straightforward ones they must match.
#if defined(MIRELUND_REFERENCE_FORMS)
const SurfaceFitForm kSurfaceFit = ReferenceSurfFit;
const PixelLoopForm kPixelLoop = ReferencePixelLoopForm;
#else
const SurfaceFitForm kSurfaceFit = dsurffit;
const PixelLoopForm kPixelLoop = CalculatePixelPolynomials;
#endif

const char* const kArgumentNames[6] = {"surfaces.cof", "width", "height",
                                       "no_img",       "order", "intp_order"};

// The coefficient path keeps at most 254 characters (255 with the NUL).
constexpr int kPathSize = 255;

// Reads argument index (0-based, 1 to 5) as an int, truncated toward zero: the
// first element of a double array, its real part when it is complex.
bool ReadInt(const mxArray* array, int index, int* value) {
    if (!mexhost::IsNumber(array)) {
        mexhost::Print("Argument %d (%s) must be a number (a non-empty double array)\n", index + 1,
                       kArgumentNames[index]);
        return false;
    }
    const double number = mexhost::GetNumber(array);
    if (!std::isfinite(number) || number <= -2147483649.0 || number >= 2147483648.0) {
        mexhost::Print("Argument %d (%s) must be a finite number within the int range, not %g\n",
                       index + 1, kArgumentNames[index], number);
        return false;
    }
    *value = static_cast<int>(number);
    return true;
}

// Reads and checks the six arguments into the job's settings.  On a problem
// prints one line and returns false; nothing has been read or written then.
bool ReadArguments(const mxArray* prhs[], JobSettings* settings) {
    if (!mexhost::IsText(prhs[0])) {
        mexhost::Print("Argument 1 (%s) must be a text: the path of the coefficient file\n",
                       kArgumentNames[0]);
        return false;
    }
    char path[kPathSize + 1];
    mexhost::GetText(prhs[0], path, kPathSize);
    int* const values[5] = {&settings->width, &settings->height, &settings->planes,
                            &settings->order, &settings->intpOrder};
    for (int i = 1; i <= 5; ++i) {
        if (!ReadInt(prhs[i], i, values[i - 1])) {
            return false;
        }
    }
    settings->coefficientPath = path;
    if (settings->coefficientPath.empty()) {
        // The job takes an empty path for no files at all.
        mexhost::Print("The coefficient path must have at least 3 characters: \"\"\n");
        return false;
    }
    const std::string problem = CheckSettings(*settings);
    if (!problem.empty()) {
        mexhost::Print("%s\n", problem.c_str());
        return false;
    }
    return true;
}

// Runs the whole job; map, when not null, receives the residual map.
void Run(int nlhs, int nrhs, const mxArray* prhs[], ResidualMap* map) {
    mexhost::Print("%s", kTitle);
    mexhost::Print("%s", kNotice);
    if (nrhs != 6) {
        mexhost::Print("%s", kSyntax);
        return;
    }
    if (nlhs > 1) {
        mexhost::Print("%s", kOutputs);
        return;
    }
    SetLogCallback(MexLogCallback);

    JobSettings settings;
    if (!ReadArguments(prhs, &settings)) {
        return;
    }
    bool threadSettingIgnored = false;
    settings.threads = threadsetting::Read(&threadSettingIgnored);
    if (threadSettingIgnored) {
        settings.ignoredThreadSetting = threadsetting::kIgnored;
    }
    settings.surfaceFit = kSurfaceFit;
    settings.pixelLoop = kPixelLoop;
    if (map != nullptr) {
        map->values.assign(
            static_cast<std::size_t>(settings.width) * static_cast<std::size_t>(settings.height),
            std::numeric_limits<double>::quiet_NaN());
        settings.chiSquareMap = map->values.data();
        settings.chiSquareCapacity = map->values.size();
    }

    ProgressBar bar;
    JobReporter reporter;
    reporter.print = [](const std::string& text) { mexhost::Print("%s", text.c_str()); };
    reporter.warn = [](const std::string& text) {
        mexhost::Print("Warning: %s\n", text.c_str());
    };
    if (bar.Enabled()) {
        reporter.progress = [&bar](int rowsDone, int rows) { bar.Update(rowsDone, rows); };
    }
    reporter.finished = [&bar] { bar.Finish(); };
    CalibrationJob job(settings, reporter);
    job.Run();
    if (map != nullptr && job.Result().calculated) {
        map->calculated = true;
        map->width = settings.width;
        map->height = settings.height;
    }
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // Nothing may leave this function but a normal return: the objects and
    // files of the call are released on the way out of Run.  Every requested
    // output is assigned, whichever way Run ended.
    ResidualMap map;
    try {
        Run(nlhs, nrhs, prhs, nlhs >= 1 ? &map : nullptr);
    } catch (const std::bad_alloc&) {
        mexhost::Print("Not enough memory: the calibration run was abandoned\n");
    } catch (...) {
        mexhost::Print("Unexpected failure: the calibration run was abandoned\n");
    }
    residualmap::Deliver(nlhs, plhs, map);
}
