// Plane files: the samples of one calibration plane as whitespace-separated
// decimal numbers, four to a sample (x, y, phase, height).  Line breaks are
// whitespace like any other; there is no header and no comment syntax.
#ifndef CALIB_TABLEBUILDER_PLANEFILE_H
#define CALIB_TABLEBUILDER_PLANEFILE_H

#include <cstdio>
#include <string>
#include <vector>

namespace tablebuilder {

namespace planefile {

struct PlaneSample {
    float x;       // image column
    float y;       // image row
    float phase;   // unwrapped phase at (x, y)
    float height;  // height of the plane at (x, y)
};

// Reads samples from file until a group of four numbers does not convert
// completely (end of file, or a token that is not a number), or until a
// complete group reaches the very end of the file with nothing after its fourth
// number; neither group is kept.  A malformed file is not an error: reading
// just ends.  A group with a number that is not finite (nan, inf) is passed
// over.  A regular file is read no further than the length it has when reading
// starts.  Appends the samples to samples and returns their count.
int ReadSamples(std::FILE* file, std::vector<PlaneSample>* samples);
// The same, with the file's text read into textBuffer, which a caller that
// reads many files keeps, so that its memory is taken once.
int ReadSamples(std::FILE* file, std::vector<PlaneSample>* samples, std::string* textBuffer);

}  // namespace planefile

}  // namespace tablebuilder

#endif
