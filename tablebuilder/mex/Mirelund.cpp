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
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#if defined(__GLIBC__)
#include <sys/mman.h>
#endif

#include "common.h"
#include "eventlog.h"
#include "heightcalibration.h"
#include "mexhost.h"
#include "mexlogcallback.h"
#include "planeset.h"
#include "polynomialsurface.h"
#include "progressbar.h"
#include "residualmap.h"
#include "threadpool.h"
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
// Terms of each plane's height surface: a plane in x and y.
constexpr int kHeightTerms = 3;

struct Arguments {
    char path[kPathSize + 1];
    char logPath[kPathSize + 1];
    int width;
    int height;
    int noImg;
    int order;
    int intpOrder;
};

using common::File;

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

// Tries to allocate the coefficient matrices of the table, and releases them.
// One block of the whole table's size is asked for: the work stays the same
// however many matrices are requested, and a table without pixels needs none.
bool CanAllocate(int order, std::size_t pixels) {
    if (pixels == 0) {
        return true;
    }
    const std::size_t bytes = static_cast<std::size_t>(order) * pixels * sizeof(float);
#if defined(__GLIBC__)
    // Straight from the system: a block of this size taken from malloc and
    // freed would raise the C library's threshold for mapping blocks of their
    // own, so that the run's later large buffers would stay in its heaps when
    // freed, and the process would keep their memory.
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    munmap(mapped, bytes);
    return true;
#else
    // malloc, not new[]: an array too long for the address space makes new[]
    // throw even in its nothrow form.  Held in a volatile slot: an allocation
    // that is never used may otherwise be left out by the optimiser, and the
    // test with it.
    static void* volatile probe;
    probe = std::malloc(bytes);
    if (probe == nullptr) {
        return false;
    }
    std::free(probe);
    probe = nullptr;
    return true;
#endif
}

// Reads and checks the six arguments.  On a problem prints one line and
// returns false; nothing has been read or written then.
bool ReadArguments(const mxArray* prhs[], Arguments* args) {
    if (!mexhost::IsText(prhs[0])) {
        mexhost::Print("Argument 1 (%s) must be a text: the path of the coefficient file\n",
                       kArgumentNames[0]);
        return false;
    }
    mexhost::GetText(prhs[0], args->path, kPathSize);
    int* const values[5] = {&args->width, &args->height, &args->noImg, &args->order,
                            &args->intpOrder};
    for (int i = 1; i <= 5; ++i) {
        if (!ReadInt(prhs[i], i, values[i - 1])) {
            return false;
        }
    }

    const std::size_t length = std::strlen(args->path);
    if (length < 3) {
        mexhost::Print("The coefficient path must have at least 3 characters: \"%s\"\n",
                       args->path);
        return false;
    }
    std::memcpy(args->logPath, args->path, length + 1);
    std::memcpy(args->logPath + length - 3, "err", 3);

    if (args->width < 0 || args->height < 0) {
        mexhost::Print("The table dimension must not be negative: %dx%d\n", args->width,
                       args->height);
        return false;
    }
    if (args->order < 1) {
        mexhost::Print("order must be at least 1, not %d\n", args->order);
        return false;
    }
    if (args->intpOrder < 1) {
        mexhost::Print("intp_order must be at least 1, not %d\n", args->intpOrder);
        return false;
    }
    if (args->noImg >= 1 && args->order > args->noImg) {
        mexhost::Print(
            "order (%d) must not exceed no_img (%d): each pixel's fit needs at least "
            "order planes\n",
            args->order, args->noImg);
        return false;
    }
    const std::size_t pixels =
        static_cast<std::size_t>(args->width) * static_cast<std::size_t>(args->height);
    if (args->height > 0 && args->width > std::numeric_limits<int>::max() / args->height) {
        mexhost::Print("The table of %dx%d pixels is too large\n", args->width, args->height);
        return false;
    }
    if (pixels > 0 && static_cast<std::size_t>(args->order) >
                          std::numeric_limits<std::size_t>::max() / sizeof(float) / pixels) {
        mexhost::Print("The table of %dx%d pixels with %d coefficient matrices is too large\n",
                       args->width, args->height, args->order);
        return false;
    }
    if (args->noImg >= 1 && !CanAllocate(args->order, pixels)) {
        mexhost::Print("Not enough memory for %d coefficient matrices of %dx%d pixels\n",
                       args->order, args->width, args->height);
        return false;
    }
    return true;
}

// A value as the console and the run log show it: not-a-number of either sign
// as the positive one, which every platform's C library prints as "nan" (an
// average over no pixels, 0/0, has the sign bit set on some).
double Shown(double value) {
    return std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value;
}

void WarnUnfitted(const char* what, int plane, const char* name, int points, int terms) {
    mexhost::Print("Warning: %s surface #%d of %s not fitted (%d points for %d terms)\n", what,
                   plane, name, points, terms);
}

// Takes plane k, reports it, fits its surfaces when the workers have not (a
// fit that fails ends the process here, after the plane's points line), makes
// the surfaces with those fits and hands them to the calibration.  The
// surfaces keep no points: the calibration only evaluates them.  Returns false
// when the plane file cannot be opened.
bool AddPlane(int k, const Arguments& args, std::FILE* runLog, PlaneSet* planes,
              CHeightCalibration* calibration) {
    char name[32];
    std::snprintf(name, sizeof name, "plane%d.txt", k);
    PlaneRead plane;
    if (planes->Next(&plane) != PlaneSet::Status::Read) {
        mexhost::Print("Error opening file: %s", name);
        return false;
    }
    auto heightSurface = std::make_unique<PolynomialSurface>();
    auto phaseSurface = std::make_unique<PolynomialSurface>();

    const int points = plane.points;
    mexhost::Print("Successfully read %d points from file %s\n", points, name);
    if (!plane.fitted) {
        FitPlane(&plane, args.intpOrder, kHeightTerms, kSurfaceFit, false);
    }

    // A refused fit leaves its value unset: it is reported as not-a-number.
    double phaseRms = std::numeric_limits<double>::quiet_NaN();
    const bool phaseFitted = phaseSurface->Adopt(plane.phaseFit, phaseRms);
    phaseRms = Shown(phaseRms);
    mexhost::Print("Polynomial surface of order %d fit to phase values #%d with rms=%4.3e\n",
                   args.intpOrder, k - 1, phaseRms);
    if (!phaseFitted) {
        WarnUnfitted("phase", k - 1, name, points, args.intpOrder);
    }

    double heightRms = std::numeric_limits<double>::quiet_NaN();
    const bool heightFitted = heightSurface->Adopt(plane.heightFit, heightRms);
    heightRms = Shown(heightRms);
    mexhost::Print("Polynomial surface of order %d fit to z values #%d with rms=%4.3e\n",
                   kHeightTerms, k - 1, heightRms);
    if (!heightFitted) {
        WarnUnfitted("z", k - 1, name, points, kHeightTerms);
    }

    std::fprintf(runLog, "prms%d=%e zrms%d=%e\n", k, phaseRms, k, heightRms);

    calibration->AddSurfacePair(SurfacePair{std::move(phaseSurface), std::move(heightSurface)});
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

    Arguments args;
    if (!ReadArguments(prhs, &args)) {
        return;
    }
    // The threads of the plane reading and of the pixel loop, started at once
    // so that they are up when the first plane file is opened: as many as the
    // setting asks for, but no more than there are planes or rows to share.
    bool threadSettingIgnored = false;
    const int threads = threadsetting::Read(&threadSettingIgnored);
    ThreadPool pool(threads > 1 ? std::min(threads, std::max(args.height, args.noImg)) : 0);

    mexhost::Print("Expecting %d phase and height files. Table dimension: %dx%d\n", args.noImg,
                   args.width, args.height);
    auto calibration = std::make_unique<CHeightCalibration>();
    mexhost::Print("Logging results to file %s\n", args.logPath);

    File runLog(std::fopen(args.logPath, "w"));
    if (!runLog) {
        mexhost::Print("Error writing to file: %s", args.logPath);
        return;
    }
    std::fprintf(runLog.get(), "no_img=%d intp_order=%d\n", args.noImg, args.intpOrder);

    // The plane files are read, and their surfaces fitted, on the pool's
    // threads from here on, a few planes ahead of the one reported.
    if (args.noImg >= 1) {
        PlaneSetOptions options;
        options.count = args.noImg;
        options.phaseTerms = args.intpOrder;
        options.heightTerms = kHeightTerms;
        options.form = kSurfaceFit;
        options.keepSamples = false;
        options.pool = &pool;
        options.threads = threads;
#if defined(_WIN32)
        options.sameFileAs = _fileno(runLog.get());
#else
        options.sameFileAs = fileno(runLog.get());
#endif
        PlaneSet planes(options);
        for (int k = 1; k <= args.noImg; ++k) {
            if (!AddPlane(k, args, runLog.get(), &planes, calibration.get())) {
                return;
            }
        }
    }

    mexhost::Print(
        "Performing calibration of order %d in all image pixels - please be patient...\n",
        args.order);
    // Statistics of a calculation that does not run stay not-a-number.
    double average = std::numeric_limits<double>::quiet_NaN();
    double smallest = std::numeric_limits<double>::quiet_NaN();
    double largest = std::numeric_limits<double>::quiet_NaN();
    calibration->order = args.order;
    calibration->SetThreadCount(threads, threadSettingIgnored ? threadsetting::kIgnored : nullptr);
    calibration->SetThreadPool(&pool);
    calibration->SetCoefficientFile(args.path);
    ProgressBar bar;
    if (bar.Enabled()) {
        calibration->SetProgressCallback(
            [&bar](int rowsDone, int rows) { bar.Update(rowsDone, rows); });
    }
    if (map != nullptr) {
        map->values.assign(
            static_cast<std::size_t>(args.width) * static_cast<std::size_t>(args.height),
            std::numeric_limits<double>::quiet_NaN());
        calibration->SetChiSquareOutput(map->values.data(), map->values.size());
    }
    calibration->CalculateCoefficientMatrices(args.width, args.height, &average, &smallest,
                                              &largest, kPixelLoop);
    bar.Finish();
    if (map != nullptr && !calibration->CoefficientMatrices().empty()) {
        map->calculated = true;
        map->width = args.width;
        map->height = args.height;
    }
    average = Shown(average);
    smallest = Shown(smallest);
    largest = Shown(largest);
    mexhost::Print(
        "Coefficient matrices fit to polynomial of order %d with avg chisq=%4.3f "
        "(min:%4.3f,max:%4.3f)\n",
        args.order, average, smallest, largest);

    std::fprintf(runLog.get(), "order=%d err_avg=%e err_min=%e err_max=%e\n", args.order, average,
                 smallest, largest);
    const bool logWritten = std::ferror(runLog.get()) == 0;
    if (std::fclose(runLog.release()) != 0 || !logWritten) {
        mexhost::Print("Error writing to file: %s (the run log is incomplete)\n", args.logPath);
    }

    // Planes were read but the calculation made no matrices (it has reported
    // why): an empty table would pass for a result.
    if (args.noImg >= 1 && calibration->CoefficientMatrices().empty()) {
        mexhost::Print("No coefficient matrices were calculated: %s is not written\n", args.path);
        return;
    }
    mexhost::Print("Writing coefficients to file: %s\n", args.path);
    calibration->SaveCoefficients(args.path);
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
