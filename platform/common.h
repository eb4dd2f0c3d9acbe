// Small helpers that several programs and libraries of the toolkit share: an
// owning handle of a buffered stream, the one-line failure report of the
// functions that return false with a description, and printf-style formatting
// into a string.  Header-only, so that each plug-in, host library and program
// carries its own copy and none depends on another's.
#ifndef CALIB_PLATFORM_COMMON_H
#define CALIB_PLATFORM_COMMON_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// Marks a printf-style function for the compiler's format checks: the format
// is argument FORMAT, its values start at argument FIRST (0 for a va_list).
// MinGW builds use its C99 printf (__USE_MINGW_ANSI_STDIO), which knows %zu.
#if defined(__MINGW32__)
#define CALIB_PRINTF_FORMAT(FORMAT, FIRST) __attribute__((format(gnu_printf, FORMAT, FIRST)))
#elif defined(__GNUC__)
#define CALIB_PRINTF_FORMAT(FORMAT, FIRST) __attribute__((format(printf, FORMAT, FIRST)))
#else
#define CALIB_PRINTF_FORMAT(FORMAT, FIRST)
#endif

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

// Sets *text to what vsnprintf makes of format and args, however long.  False,
// leaving *text alone, when the format cannot be applied.
CALIB_PRINTF_FORMAT(2, 0)
inline bool FormatV(std::string* text, const char* format, std::va_list args) {
    char small[1024];
    std::va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        text->assign(small, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        // vsnprintf's terminating NUL lands on the string's own.
        text->resize(static_cast<std::size_t>(length));
        std::vsnprintf(&(*text)[0], static_cast<std::size_t>(length) + 1, format, copy);
    }
    va_end(copy);
    return length >= 0;
}

// The text that format and its values make; empty when the format cannot be
// applied.
CALIB_PRINTF_FORMAT(1, 2)
inline std::string Format(const char* format, ...) {
    std::string text;
    std::va_list args;
    va_start(args, format);
    FormatV(&text, format, args);
    va_end(args);
    return text;
}

}  // namespace common

#endif
