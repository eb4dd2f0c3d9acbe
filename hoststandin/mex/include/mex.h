/* Stand-in MEX library: the plug-in entry point, printing to the host's command
 * window, and raising an error to the host's caller. */
#ifndef CALIB_HOSTSTANDIN_MEX_H
#define CALIB_HOSTSTANDIN_MEX_H

#include "matrix.h"

#if defined(_WIN32)
#if defined(CALIB_BUILDING_MEX)
#define CALIB_MEX_API __declspec(dllexport)
#else
#define CALIB_MEX_API __declspec(dllimport)
#endif
#else
#define CALIB_MEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The one export of every plug-in. */
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/* printf-style output to the host's command window. */
CALIB_MEX_API int mexPrintf(const char* format, ...)
#if defined(__MINGW32__)
    /* the C99 printf of MinGW (__USE_MINGW_ANSI_STDIO), not the system's */
    __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* Ends the running plug-in call with an error carrying text; never returns. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
CALIB_MEX_API void
mexErrMsgTxt(const char* text);

#ifdef __cplusplus
}
#endif

#endif
