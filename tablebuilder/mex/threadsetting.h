// The plug-in's setting MIRELUND_THREADS: how many threads the pixel loop of a
// calibration run uses.  The entry reads it and hands the count to
// CHeightCalibration::SetThreadCount; the calibration classes read no settings.
#ifndef CALIB_TABLEBUILDER_MEX_THREADSETTING_H
#define CALIB_TABLEBUILDER_MEX_THREADSETTING_H

namespace threadsetting {

// The setting's name.
extern const char kName[];
// Why a value set to anything but a whole number of at least 1 is not used.
extern const char kIgnored[];

// The count that text asks for: a whole number of at least 1 (at most
// kPixelLoopMostThreads).  Null or empty text, and anything else, give every
// core (PixelLoopThreads()); *invalid (when given) tells the last case.
int Parse(const char* text, bool* invalid);

// Parse of the setting's current value.
int Read(bool* invalid);

}  // namespace threadsetting

#endif
