// The thin layer that our plug-ins share over the host's MEX interface.  The
// same plug-in sources build against our stand-in host libraries and against
// GNU Octave's MEX interface (MEXHOST_OCTAVE), unchanged.
#ifndef CALIB_MEXHOST_H
#define CALIB_MEXHOST_H

#include "mex.h"

namespace mexhost {

// printf-style text to the host's command window.
void Print(const char* format, ...)
#if defined(__MINGW32__)
    // the C99 printf of MinGW (__USE_MINGW_ANSI_STDIO), not the system's
    __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Ends the plug-in call with an error: format is filled with the single text
// argument (which may be null for a format without %s).  The message is built
// in a 4 KB buffer on the stack; an argument too long for it (far beyond any
// path the plug-ins pass) is replaced by "(name too long)", so nothing is ever
// written past the buffer.
[[noreturn]] void Raise(const char* format, const char* argument = nullptr);

// Copies the text of a character array into buffer, NUL-terminated, keeping at
// most size - 1 bytes of the host's encoding of it: a longer text is cut here,
// whichever host runs us and whatever encoding it converts to.  Returns false,
// with buffer empty, when the array holds no text.
bool GetText(const mxArray* array, char* buffer, int size);

bool IsText(const mxArray* array);

// True when the array is a non-empty double array, real or complex: its element
// 0 then reads as a number through GetNumber.
bool IsNumber(const mxArray* array);

// Element 0 of a double array (column-major), its real part when the array is
// complex.
double GetNumber(const mxArray* array);

}  // namespace mexhost

#endif
