#include "mexhost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mexhost {

void Print(const char* format, ...) {
    // Formatting happens here, so that every host prints the same text whatever
    // its own printf does.
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
        mexPrintf("%s", small);
    } else if (length >= 0) {
        std::vector<char> large(static_cast<size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, copy);
        mexPrintf("%s", large.data());
    }
    va_end(copy);
}

void Raise(const char* format, const char* argument) {
    // The message lives in a fixed buffer on this frame: a host that leaves the
    // call by a long jump has nothing to release.
    char message[4096];
    size_t room = sizeof message - 1;
    if (argument != nullptr && std::strlen(argument) + std::strlen(format) > room) {
        argument = "(name too long)";
    }
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    std::snprintf(message, sizeof message, format, argument ? argument : "");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    mexErrMsgTxt(message);
    std::abort();  // not reached: mexErrMsgTxt does not return
}

bool IsText(const mxArray* array) {
    return array != nullptr && mxIsChar(array);
}

bool GetText(const mxArray* array, char* buffer, int size) {
    if (size <= 0) {
        return false;
    }
    buffer[0] = '\0';
    if (!IsText(array)) {
        return false;
    }
    // Some hosts leave the buffer untouched when the text does not fit, so the
    // whole text is fetched first and cut here.
    size_t length = mxGetNumberOfElements(array);
    std::vector<char> whole(length + 1, '\0');
    mxGetString(array, whole.data(), static_cast<mwSize>(whole.size()));
    size_t kept = std::strlen(whole.data());
    if (kept > static_cast<size_t>(size - 1)) {
        kept = static_cast<size_t>(size - 1);
    }
    std::memcpy(buffer, whole.data(), kept);
    buffer[kept] = '\0';
    return true;
}

bool IsNumber(const mxArray* array) {
    return array != nullptr && mxIsDouble(array) && mxGetNumberOfElements(array) > 0;
}

double GetNumber(const mxArray* array) {
    return mxGetPr(array)[0];
}

}  // namespace mexhost
