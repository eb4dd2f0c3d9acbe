// Helpers of the Mirelund end-to-end tests: running the plug-in through mexrun
// in a folder of plane files, writing plane files, reading coefficient files and
// matching console transcripts.
#ifndef CALIB_TESTS_MIRELUND_MIRELUNDRUN_H
#define CALIB_TESTS_MIRELUND_MIRELUNDRUN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testsupport.h"

namespace mirelundtest {

// The three lines that every call prints first.
extern const char kBanner[];
extern const char kSyntax[];
// The banner as transcript lines.
std::vector<std::string> BannerLines();

// Runs `mexrun Mirelund ARGS...` with folder as the current folder.
testsupport::ProcessResult RunMirelund(const std::string& folder,
                                       const std::vector<std::string>& args,
                                       testsupport::ProcessOptions options = {});

struct Sample {
    double x, y, phase, height;
};

// Plane file text, one sample a line ("%.9g" numbers), ending in a line break.
std::string PlaneText(const std::vector<Sample>& samples);

using Field = std::function<double(double x, double y)>;

// Samples of phase and height on a grid of columns x rows points spaced step
// apart, from (0, 0).
std::vector<Sample> GridSamples(const Field& phase, const Field& height, int columns, int rows,
                                double step);

struct CoefficientFile {
    bool valid = false;  // "COF" and at least the header
    std::int32_t version = 0, count = 0, width = 0, height = 0, elementSize = 0;
    std::vector<float> values;  // everything after the header
    float At(int k, int column, int row) const {
        return values[static_cast<size_t>(k) * width * height + static_cast<size_t>(row) * width +
                      column];
    }
};
CoefficientFile ReadCoefficientFile(const std::string& path);

// Matches text against lines, in which "%N" stands for one printed number (also
// nan and inf, with the blanks of a field width); every line ends in a line break unless
// lastLineOpen.  Returns an empty string on a match, else a description of the first difference.
std::string MatchTranscript(const std::string& text, const std::vector<std::string>& lines,
                            bool lastLineOpen = false);

// A text file as the plug-in wrote it, with the platform's line ends (CR LF on
// Windows) turned into line breaks.
std::string ReadTextFile(const std::string& path);

// The file names in folder, sorted.
std::vector<std::string> FolderNames(const std::string& folder);

}  // namespace mirelundtest

#endif
