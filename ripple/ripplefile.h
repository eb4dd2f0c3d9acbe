// The ripple file: a ripple estimate as JSON, {"kind": "fringecal-ripple",
// "version": 1, ...} (docs/file-formats.md).  Reading takes what the
// correction needs, the harmonics' multiples and their sine and cosine, and
// checks them; the rest of the file is the estimate's report.
#ifndef CALIB_RIPPLE_RIPPLEFILE_H
#define CALIB_RIPPLE_RIPPLEFILE_H

#include <string>

#include "rippleestimate.h"
#include "ripplemodel.h"

namespace ripple {

extern const char kRippleKind[];  // "fringecal-ripple"
constexpr int kRippleVersion = 1;
// A ripple file larger than this is refused before it is read.
constexpr long long kMostRippleFileBytes = 16 << 20;

// The estimate as the text of a ripple file.
std::string RippleJson(const Estimate& estimate);

// Writes the estimate to path, whole or not at all.
bool WriteRippleFile(const std::string& path, const Estimate& estimate, std::string* error);

// The correction of a ripple file's text: its determined harmonics.  False,
// with one line in error, when the text is not a ripple file of this version,
// a harmonic is malformed or repeated, or the ripple cannot be taken out.
bool ParseRipple(const std::string& text, Ripple* ripple, std::string* error);

// ParseRipple of the file at path (a regular file of at most
// kMostRippleFileBytes).
bool ReadRippleFile(const std::string& path, Ripple* ripple, std::string* error);

}  // namespace ripple

#endif
