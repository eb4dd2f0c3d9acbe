#include "mexhost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common.h"

namespace mexhost {

namespace {

// The most bytes that a host's encoding gives one character of a text array.
constexpr size_t kMostBytesPerCharacter = 3;

}  // namespace

void Print(const char* format, ...) {
    // Formatting happens here, so that every host prints the same text whatever
    // its own printf does.
    std::string text;
    va_list args;
    va_start(args, format);
    const bool formatted = common::FormatV(&text, format, args);
    va_end(args);
    if (formatted) {
        mexPrintf("%s", text.c_str());
    }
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
    // The host converts its characters to its multi-byte encoding (up to three
    // bytes for a character of UTF-16 in UTF-8, two in a double-byte code page;
    // a pair of surrogates, four bytes, is two characters), and some hosts leave
    // the buffer untouched when the text does not fit: the whole text is
    // fetched into a buffer large enough for any of these and cut here.
    const size_t length = mxGetNumberOfElements(array);
    if (length > (static_cast<size_t>(-1) - 1) / kMostBytesPerCharacter) {
        return false;
    }
    const size_t room = length * kMostBytesPerCharacter + 1;
    std::unique_ptr<char[]> whole(new (std::nothrow) char[room]);
    if (!whole) {
        return false;
    }
    std::memset(whole.get(), 0, room);
    mxGetString(array, whole.get(), static_cast<mwSize>(room));
    size_t kept = std::strlen(whole.get());
    if (kept > static_cast<size_t>(size - 1)) {
        kept = static_cast<size_t>(size - 1);
    }
    std::memcpy(buffer, whole.get(), kept);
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
