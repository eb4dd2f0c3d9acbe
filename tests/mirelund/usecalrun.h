// Helpers of the tests of using a calibration: plane files and test scenes
// from planegen, Mirelund called in our host in-process, the same calculation
// made directly on the calibration class, and .npy maps.
#ifndef CALIB_TESTS_MIRELUND_USECALRUN_H
#define CALIB_TESTS_MIRELUND_USECALRUN_H

#include <string>
#include <vector>

#include "mexcall.h"
#include "testsupport.h"

namespace usecaltest {

// A small calibration run: a table of width x height pixels from planes plane
// files with order coefficients and terms surface terms.
struct RunSize {
    int width = 20;   // columns (not equal to rows, to catch a transposition)
    int height = 14;  // rows
    int planes = 5;
    int order = 2;
    int terms = 6;
};

// Writes the plane files of run with planegen into folder: samples every 2
// pixels with a little noise, so that every pixel has a chi-square of its own.
void WritePlanes(const std::string& folder, const RunSize& run);

// What one in-process call of Mirelund gave.
struct MirelundCall {
    bool ok = false;      // the call returned normally
    std::string printed;  // everything it printed
    std::vector<mexcall::ArrayPtr> outputs;
};

// Calls Mirelund in our host with nlhs outputs and the given arguments (a text
// and numbers), with folder as the current folder.
MirelundCall CallMirelund(const std::string& folder, int nlhs, const std::string& path,
                          const std::vector<double>& numbers);

// The six arguments of run for the coefficient file path.
std::vector<double> Numbers(const RunSize& run);

// The calculation of run made directly on CHeightCalibration from the plane
// files in folder, as Mirelund makes it: the chi-square map (row-major) and the
// three statistics it delivers.
struct Reference {
    std::vector<double> chiSquare;
    double average = 0, smallest = 0, largest = 0;
};
Reference Calculate(const std::string& folder, const RunSize& run);

// A 2-D float64 .npy map as rows x columns, row-major, whatever its order.
struct Map {
    std::size_t rows = 0, columns = 0;
    std::vector<double> values;
    double At(std::size_t r, std::size_t c) const { return values[r * columns + c]; }
};
Map ReadMap(const std::string& path);  // fails the test (0 x 0) when unreadable

// True when a and b hold the same bits.
bool SameBits(double a, double b);

}  // namespace usecaltest

#endif
