// Small helpers that several programs and libraries of the toolkit share: an
// owning handle of a buffered stream, and the one-line failure report of the
// functions that return false with a description.
#ifndef CALIB_PLATFORM_COMMON_H
#define CALIB_PLATFORM_COMMON_H

#include <cstdio>
#include <memory>
#include <string>

namespace common {

// Closes the stream it owns when it goes.  A stream whose close must be
// checked (a file being written) is released and closed by hand.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Stores text in *error (when error is not null) and returns false, for
// `return Fail(error, "...")` in functions that report failures that way.
inline bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

}  // namespace common

#endif
