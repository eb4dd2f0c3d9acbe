#include "calibrationjob.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "memorypolicy.h"
#include "numeric/unitarrays.h"
#include "threadpool.h"

namespace tablebuilder {

namespace {

using common::File;
using common::Format;

// Whether the coefficient matrices of the table can be allocated: one block
// of the whole table's size is tried (memorypolicy.h), so that the work stays
// the same however many matrices are requested.
bool CanAllocate(int order, std::size_t pixels) {
    return memorypolicy::CanAllocate(static_cast<std::size_t>(order) * pixels * sizeof(float));
}

// A value as the console and the run log show it: not-a-number of either sign
// as the positive one, which every platform's C library prints as "nan" (an
// average over no pixels, 0/0, has the sign bit set on some).
double Shown(double value) {
    return std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value;
}

std::string RunLogPath(const std::string& path) {
    return path.substr(0, path.size() - 3) + "err";
}

}  // namespace

std::string CheckSettings(const JobSettings& s) {
    if (!s.coefficientPath.empty() && s.coefficientPath.size() < 3) {
        return Format("The coefficient path must have at least 3 characters: \"%s\"",
                      s.coefficientPath.c_str());
    }
    if (s.width < 0 || s.height < 0) {
        return Format("The table dimension must not be negative: %dx%d", s.width, s.height);
    }
    if (s.order < 1) {
        return Format("order must be at least 1, not %d", s.order);
    }
    if (s.intpOrder < 1) {
        return Format("intp_order must be at least 1, not %d", s.intpOrder);
    }
    if (s.planes >= 1 && s.order > s.planes) {
        return Format(
            "order (%d) must not exceed no_img (%d): each pixel's fit needs at least order planes",
            s.order, s.planes);
    }
    const std::size_t pixels =
        static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
    if (s.height > 0 && s.width > std::numeric_limits<int>::max() / s.height) {
        return Format("The table of %dx%d pixels is too large", s.width, s.height);
    }
    if (pixels > 0 && static_cast<std::size_t>(s.order) >
                          std::numeric_limits<std::size_t>::max() / sizeof(float) / pixels) {
        return Format("The table of %dx%d pixels with %d coefficient matrices is too large",
                      s.width, s.height, s.order);
    }
    if (s.planes >= 1 && !CanAllocate(s.order, pixels)) {
        return Format("Not enough memory for %d coefficient matrices of %dx%d pixels", s.order,
                      s.width, s.height);
    }
    return std::string();
}

CalibrationJob::CalibrationJob(const JobSettings& jobSettings, const JobReporter& jobReporter)
    : settings(jobSettings), reporter(jobReporter) {}

void CalibrationJob::Print(const char* format, ...) {
    if (!reporter.print) {
        return;
    }
    std::string text;
    va_list args;
    va_start(args, format);
    const bool formatted = common::FormatV(&text, format, args);
    va_end(args);
    if (formatted) {
        reporter.print(text);
    }
}

void CalibrationJob::Adopt(int k, const std::string& name, PlaneRead* plane, std::FILE* runLog) {
    const int points = plane->points;
    Print("Successfully read %d points from file %s\n", points, name.c_str());
    if (!plane->fitted) {
        // Here, after the points line: a fit that fails ends the run after it.
        FitPlane(plane, settings.intpOrder, kHeightSurfaceTerms, settings.surfaceFit, false);
    }
    auto unfitted = [&](const char* what, int terms) {
        if (reporter.warn) {
            reporter.warn(Format("%s surface #%d of %s not fitted (%d points for %d terms)", what,
                                 k - 1, name.c_str(), points, terms));
        }
    };
    // The surfaces keep no points: the calibration only evaluates them.  A
    // refused fit leaves its value unset: it is reported as not-a-number.
    auto phaseSurface = std::make_unique<PolynomialSurface>();
    double phaseRms = std::numeric_limits<double>::quiet_NaN();
    const bool phaseFitted = phaseSurface->Adopt(plane->phaseFit, phaseRms);
    phaseRms = Shown(phaseRms);
    Print("Polynomial surface of order %d fit to phase values #%d with rms=%4.3e\n",
          settings.intpOrder, k - 1, phaseRms);
    if (!phaseFitted) {
        unfitted("phase", settings.intpOrder);
    }
    auto heightSurface = std::make_unique<PolynomialSurface>();
    double heightRms = std::numeric_limits<double>::quiet_NaN();
    const bool heightFitted = heightSurface->Adopt(plane->heightFit, heightRms);
    heightRms = Shown(heightRms);
    Print("Polynomial surface of order %d fit to z values #%d with rms=%4.3e\n",
          kHeightSurfaceTerms, k - 1, heightRms);
    if (!heightFitted) {
        unfitted("z", kHeightSurfaceTerms);
    }
    if (runLog != nullptr) {
        std::fprintf(runLog, "prms%d=%e zrms%d=%e\n", k, phaseRms, k, heightRms);
    }
    result.points.push_back(points);
    result.phaseRms.push_back(phaseRms);
    result.heightRms.push_back(heightRms);
    calibration.AddSurfacePair(SurfacePair{std::move(phaseSurface), std::move(heightSurface)});
}

bool CalibrationJob::Run() {
    const int n = settings.samples != nullptr ? static_cast<int>(settings.samples->size())
                                              : settings.planes;
    // The threads of the plane reading and of the pixel loop, started at once
    // so that they are up when the first plane file is opened: as many as
    // asked for, but no more than there are planes or rows to share.
    const int threads = settings.threads > 0 ? settings.threads : EveryCore();
    ThreadPool pool(threads > 1 ? std::min(threads, std::max(settings.height, n)) : 0);

    const bool files = !settings.coefficientPath.empty();
    const std::string logPath = files ? RunLogPath(settings.coefficientPath) : std::string();
    if (files) {
        Print("Expecting %d phase and height files. Table dimension: %dx%d\n", settings.planes,
              settings.width, settings.height);
        Print("Logging results to file %s\n", logPath.c_str());
    }
    File runLog(files ? std::fopen(logPath.c_str(), "w") : nullptr);
    if (files && !runLog) {
        Print("Error writing to file: %s", logPath.c_str());
        return false;
    }
    if (runLog) {
        std::fprintf(runLog.get(), "no_img=%d intp_order=%d\n", settings.planes,
                     settings.intpOrder);
    }

    if (settings.samples != nullptr) {
        // The planes' fits side by side on the pool; one that fails there is
        // fitted again in turn, where its failure ends the run.
        std::vector<PlaneRead> planes(static_cast<std::size_t>(n));
        ParallelFor(&pool, n, threads, [&](int i, int) {
            PlaneRead& plane = planes[static_cast<std::size_t>(i)];
            plane.number = i + 1;
            plane.samples = std::move((*settings.samples)[static_cast<std::size_t>(i)]);
            plane.points = static_cast<int>(plane.samples.size());
            try {
                RecoverableAllocations recoverable;
                FitPlane(&plane, settings.intpOrder, kHeightSurfaceTerms, settings.surfaceFit,
                         false);
            } catch (...) {
                plane.fitted = false;
            }
        });
        for (int k = 1; k <= n; ++k) {
            const std::size_t at = static_cast<std::size_t>(k - 1);
            Adopt(k,
                  at < settings.sampleNames.size() ? settings.sampleNames[at]
                                                   : "plane" + std::to_string(k) + ".txt",
                  &planes[at], runLog.get());
            planes[at] = PlaneRead();
        }
    } else if (settings.planes >= 1) {
        // The plane files are read, and their surfaces fitted, on the pool's
        // threads from here on, a few planes ahead of the one reported.
        PlaneSetOptions options;
        options.folder = settings.folder;
        options.count = settings.planes;
        options.phaseTerms = settings.intpOrder;
        options.heightTerms = kHeightSurfaceTerms;
        options.form = settings.surfaceFit;
        options.keepSamples = false;
        options.pool = &pool;
        options.threads = threads;
        if (runLog) {
#if defined(_WIN32)
            options.sameFileAs = _fileno(runLog.get());
#else
            options.sameFileAs = fileno(runLog.get());
#endif
        }
        PlaneSet planes(options);
        for (int k = 1; k <= settings.planes; ++k) {
            const std::string name = "plane" + std::to_string(k) + ".txt";
            PlaneRead plane;
            if (planes.Next(&plane) != PlaneSet::Status::Read) {
                Print("Error opening file: %s", name.c_str());
                return false;
            }
            Adopt(k, name, &plane, runLog.get());
        }
    }

    Print("Performing calibration of order %d in all image pixels - please be patient...\n",
          settings.order);
    // Statistics of a calculation that does not run stay not-a-number.
    result.average = std::numeric_limits<double>::quiet_NaN();
    result.smallest = std::numeric_limits<double>::quiet_NaN();
    result.largest = std::numeric_limits<double>::quiet_NaN();
    calibration.order = settings.order;
    calibration.SetThreadCount(
        threads, settings.ignoredThreadSetting.empty() ? nullptr : settings.ignoredThreadSetting.c_str());
    calibration.SetThreadPool(&pool);
    if (files) {
        calibration.SetCoefficientFile(settings.coefficientPath.c_str());
    }
    if (reporter.progress) {
        calibration.SetProgressCallback(reporter.progress);
    }
    if (settings.chiSquareMap != nullptr) {
        calibration.SetChiSquareOutput(settings.chiSquareMap, settings.chiSquareCapacity);
    }
    if (settings.coefficientMemory != nullptr) {
        calibration.SetMatrixOutput(settings.coefficientMemory, settings.coefficientCapacity);
    }
    calibration.CalculateCoefficientMatrices(settings.width, settings.height, &result.average,
                                             &result.smallest, &result.largest,
                                             settings.pixelLoop);
    calibration.SetProgressCallback(nullptr);
    if (reporter.finished) {
        reporter.finished();
    }
    result.calculated = !calibration.CoefficientMatrices().empty();
    result.average = Shown(result.average);
    result.smallest = Shown(result.smallest);
    result.largest = Shown(result.largest);
    Print("Coefficient matrices fit to polynomial of order %d with avg chisq=%4.3f "
          "(min:%4.3f,max:%4.3f)\n",
          settings.order, result.average, result.smallest, result.largest);
    if (!files) {
        return true;
    }
    std::fprintf(runLog.get(), "order=%d err_avg=%e err_min=%e err_max=%e\n", settings.order,
                 result.average, result.smallest, result.largest);
    const bool logWritten = std::ferror(runLog.get()) == 0;
    if (std::fclose(runLog.release()) != 0 || !logWritten) {
        Print("Error writing to file: %s (the run log is incomplete)\n", logPath.c_str());
    }

    // Planes were read but the calculation made no matrices (it has reported
    // why): an empty table would pass for a result.
    if (n >= 1 && !result.calculated) {
        Print("No coefficient matrices were calculated: %s is not written\n",
              settings.coefficientPath.c_str());
        return true;
    }
    Print("Writing coefficients to file: %s\n", settings.coefficientPath.c_str());
    calibration.SaveCoefficients(settings.coefficientPath.c_str());
    return true;
}

}  // namespace tablebuilder
