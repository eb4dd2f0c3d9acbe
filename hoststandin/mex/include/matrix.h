/* Stand-in array library: the part of the host's array interface that our
 * plug-ins and host programs use.  Arrays are two-dimensional, column-major
 * (row i, column j at index j*rows + i), and hold real or complex doubles
 * (separate real and imaginary blocks), unsigned 8-bit integers or characters. */
#ifndef CALIB_HOSTSTANDIN_MATRIX_H
#define CALIB_HOSTSTANDIN_MATRIX_H

#include <stddef.h>

#if defined(_WIN32)
#if defined(CALIB_BUILDING_MX)
#define CALIB_MX_API __declspec(dllexport)
#else
#define CALIB_MX_API __declspec(dllimport)
#endif
#else
#define CALIB_MX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;
typedef unsigned short mxChar;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Creation.  Numeric contents start at zero. */
CALIB_MX_API mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
CALIB_MX_API mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid,
                                            mxComplexity complexity);
CALIB_MX_API mxArray* mxCreateDoubleScalar(double value);
CALIB_MX_API mxArray* mxCreateString(const char* text);
CALIB_MX_API void mxDestroyArray(mxArray* array);

/* Queries. */
CALIB_MX_API mxClassID mxGetClassID(const mxArray* array);
CALIB_MX_API const char* mxGetClassName(const mxArray* array);
CALIB_MX_API size_t mxGetM(const mxArray* array);
CALIB_MX_API size_t mxGetN(const mxArray* array);
CALIB_MX_API size_t mxGetNumberOfElements(const mxArray* array);
CALIB_MX_API bool mxIsChar(const mxArray* array);
CALIB_MX_API bool mxIsDouble(const mxArray* array);
CALIB_MX_API bool mxIsNumeric(const mxArray* array);
CALIB_MX_API bool mxIsComplex(const mxArray* array);
CALIB_MX_API bool mxIsEmpty(const mxArray* array);

/* Data access. */
CALIB_MX_API double* mxGetPr(const mxArray* array);
CALIB_MX_API double* mxGetPi(const mxArray* array);
CALIB_MX_API void* mxGetData(const mxArray* array);
CALIB_MX_API double mxGetScalar(const mxArray* array);

/* Copies the text of a character array into buffer, NUL-terminated, keeping at most
 * size - 1 characters.  Returns 0 when the whole text fitted, 1 when it was cut or
 * the array holds no text. */
CALIB_MX_API int mxGetString(const mxArray* array, char* buffer, mwSize size);

#ifdef __cplusplus
}
#endif

#endif
