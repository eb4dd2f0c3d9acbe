// One calibration run, as the Mirelund plug-in makes it and the other front
// ends (the Python module, coftool) make it through the same code: the checks
// of the settings with their texts, the plane files (or samples given), the
// surfaces' fits and their adoption in plane order, the pixel loop, the run
// log and the coefficient file.  What the run prints goes through a small
// reporter, so that each front end shows it its own way.  A numeric failure
// that the toolkit cannot survive ends the process, unless the front end has
// installed a fatal handler that throws (numeric/unitarrays.h): then it leaves
// Run.
#ifndef CALIB_TABLEBUILDER_CALIBRATIONJOB_H
#define CALIB_TABLEBUILDER_CALIBRATIONJOB_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "heightcalibration.h"
#include "planefile.h"
#include "planeset.h"
#include "polynomialsurface.h"

namespace tablebuilder {

// Terms of each plane's height surface: a plane in x and y.
constexpr int kHeightSurfaceTerms = 3;

struct JobSettings {
    // The coefficient file to write, with the run log beside it (the path with
    // its last three characters replaced by "err"); empty: neither is written.
    std::string coefficientPath;
    int width = 0;
    int height = 0;
    int planes = 0;  // no_img: the plane files to read, or the samples' count
    int order = 0;
    int intpOrder = 0;
    // Threads of the plane reading and the pixel loop (0: every core); a
    // setting of the front end's that could not be used says why here.
    int threads = 0;
    std::string ignoredThreadSetting;
    // The planes: plane1.txt ... plane<planes>.txt of folder (empty: the
    // current folder), or, when not null, these samples, which the run takes
    // (each plane's are moved out as it is fitted).
    std::string folder;
    std::vector<std::vector<planefile::PlaneSample>>* samples = nullptr;
    // The planes' names in the warnings, when samples are given.
    std::vector<std::string> sampleNames;
    SurfaceFitForm surfaceFit = nullptr;
    PixelLoopForm pixelLoop = nullptr;
    // When not null: receives every pixel's chi-square, width x height
    // doubles, row-major, when chiSquareCapacity holds them.
    double* chiSquareMap = nullptr;
    std::size_t chiSquareCapacity = 0;
    // When not null: the memory the coefficient matrices are written into,
    // order x height x width floats, when coefficientCapacity holds them (the
    // calibration's matrices are then views of it, which the caller keeps).
    float* coefficientMemory = nullptr;
    std::size_t coefficientCapacity = 0;
};

struct JobReporter {
    // Console text, exactly as the plug-in prints it (line breaks included).
    std::function<void(const std::string& text)> print;
    // A plane whose surface could not be fitted: "phase surface #K of NAME not
    // fitted (N points for T terms)" (the plug-in prints it as a warning).
    std::function<void(const std::string& text)> warn;
    // Rows done of rows, on the caller's thread, as the pixel loop goes.
    std::function<void(int rowsDone, int rows)> progress;
    // The pixel loop is over (before its result line is printed).
    std::function<void()> finished;
};

// What a run found.
struct JobResult {
    bool calculated = false;     // the pixel loop made the matrices
    std::vector<int> points;     // per plane read
    std::vector<double> phaseRms;   // not-a-number where the fit was refused
    std::vector<double> heightRms;
    double average = 0.0;  // the chi-square statistics (not-a-number without a calculation)
    double smallest = 0.0;
    double largest = 0.0;
};

// The first problem of the settings with the plug-in's text for it, empty when
// there is none: the coefficient path (when given) of fewer than 3
// characters, a negative size, order or intp_order below 1, more coefficients
// than planes (when planes is at least 1), a table too large for an int's
// pixel count or for memory.
std::string CheckSettings(const JobSettings& settings);

class CalibrationJob {
  public:
    CalibrationJob(const JobSettings& settings, const JobReporter& reporter);
    // Runs the job; false when it ended early (the reason printed): the run
    // log could not be opened, or a plane file could not be opened.
    bool Run();
    const JobResult& Result() const { return result; }
    // The calibration of the run, with its matrices until the job goes.
    const CHeightCalibration& Calibration() const { return calibration; }

  private:
    CALIB_PRINTF_FORMAT(2, 3) void Print(const char* format, ...);
    // Reports plane k (1-based) and hands its surfaces to the calibration.
    void Adopt(int k, const std::string& name, PlaneRead* plane, std::FILE* runLog);

    JobSettings settings;
    JobReporter reporter;
    CHeightCalibration calibration;
    JobResult result;
};

}  // namespace tablebuilder

#endif
