// Stand-in array library.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "matrix.h"

// classId decides which block holds the data: real (plus imag when complex) for doubles, bytes for
// uint8, chars for text. That block has rows * columns elements and the others stay empty. The
// accessors below rely on this, so a new class needs a branch in each of them.
struct mxArray_tag {
    mxClassID classId = mxDOUBLE_CLASS;
    size_t rows = 0;
    size_t columns = 0;
    bool complex = false;
    std::vector<double> real;
    std::vector<double> imag;
    std::vector<unsigned char> bytes;  // unsigned 8-bit data
    std::vector<mxChar> chars;         // character data
};

namespace {

size_t ElementCount(size_t rows, size_t columns) {
    // Dividing avoids the wrap that the product could suffer. With a 64-bit size_t, 2^33 rows by
    // 2^31 columns would multiply to 0, but the limit here is 2^33 - 1, so it throws. The zero
    // test guards the division.
    if (columns != 0 && rows > static_cast<size_t>(-1) / columns) {
        throw std::bad_alloc();
    }
    return rows * columns;
}

}  // namespace

extern "C" {

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
    // Owned until every block is in place, so that a failed allocation leaks nothing.
    auto array = std::make_unique<mxArray_tag>();
    array->classId = mxDOUBLE_CLASS;
    array->rows = m;
    array->columns = n;
    array->complex = complexity == mxCOMPLEX;
    size_t count = ElementCount(m, n);
    array->real.assign(count, 0.0);
    if (array->complex) {
        array->imag.assign(count, 0.0);
    }
    return array.release();
}

// Callers must check for null, which is the answer for complex uint8 as well as for unsupported
// classes. Oversized dimensions throw std::bad_alloc instead.
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity) {
    if (classid == mxDOUBLE_CLASS) {
        return mxCreateDoubleMatrix(m, n, complexity);
    }
    if (classid != mxUINT8_CLASS || complexity != mxREAL) {
        return nullptr;  // the stand-in holds no other numeric classes
    }
    auto array = std::make_unique<mxArray_tag>();
    array->classId = mxUINT8_CLASS;
    array->rows = m;
    array->columns = n;
    array->bytes.assign(ElementCount(m, n), 0);
    return array.release();
}

mxArray* mxCreateDoubleScalar(double value) {
    mxArray* array = mxCreateDoubleMatrix(1, 1, mxREAL);
    array->real[0] = value;
    return array;
}

mxArray* mxCreateString(const char* text) {
    auto array = std::make_unique<mxArray_tag>();
    array->classId = mxCHAR_CLASS;
    size_t length = text ? std::strlen(text) : 0;
    // Null or empty text makes a 0-by-0 array, not 1-by-0.
    array->rows = length ? 1 : 0;
    array->columns = length;
    array->chars.resize(length);
    for (size_t i = 0; i < length; ++i) {
        // Going through unsigned char keeps bytes above 127 positive: 0xE9 is stored as 233, where
        // a signed char would widen to 65513.
        array->chars[i] = static_cast<unsigned char>(text[i]);
    }
    return array.release();
}

void mxDestroyArray(mxArray* array) {
    delete array;
}

mxClassID mxGetClassID(const mxArray* array) {
    return array->classId;
}

const char* mxGetClassName(const mxArray* array) {
    switch (array->classId) {
        case mxDOUBLE_CLASS:
            return "double";
        case mxUINT8_CLASS:
            return "uint8";
        case mxCHAR_CLASS:
            return "char";
        default:
            return "unknown";
    }
}

size_t mxGetM(const mxArray* array) {
    return array->rows;
}
size_t mxGetN(const mxArray* array) {
    return array->columns;
}
size_t mxGetNumberOfElements(const mxArray* array) {
    return array->rows * array->columns;
}
bool mxIsChar(const mxArray* array) {
    return array->classId == mxCHAR_CLASS;
}
bool mxIsDouble(const mxArray* array) {
    return array->classId == mxDOUBLE_CLASS;
}
bool mxIsNumeric(const mxArray* array) {
    return array->classId == mxDOUBLE_CLASS || array->classId == mxUINT8_CLASS;
}
bool mxIsComplex(const mxArray* array) {
    return array->complex;
}
bool mxIsEmpty(const mxArray* array) {
    return mxGetNumberOfElements(array) == 0;
}

// For uint8 the pointer really addresses single bytes, so the caller must cast it back to unsigned
// char* before use. Character arrays give null; their data is reached through mxGetData.
double* mxGetPr(const mxArray* array) {
    if (array->classId == mxUINT8_CLASS) {
        return reinterpret_cast<double*>(const_cast<unsigned char*>(array->bytes.data()));
    }
    if (array->classId != mxDOUBLE_CLASS) {
        return nullptr;
    }
    return const_cast<double*>(array->real.data());
}

// An empty complex array may also yield null, so mxIsComplex is the way to tell real from complex.
double* mxGetPi(const mxArray* array) {
    if (array->classId != mxDOUBLE_CLASS || !array->complex) {
        return nullptr;
    }
    return const_cast<double*>(array->imag.data());
}

// The class fixes the element type behind the pointer. It points into the array's own storage, so
// writes change the array, and it stays valid until mxDestroyArray because no function here
// resizes a block after creation.
void* mxGetData(const mxArray* array) {
    switch (array->classId) {
        case mxDOUBLE_CLASS:
            return const_cast<double*>(array->real.data());
        case mxUINT8_CLASS:
            return const_cast<unsigned char*>(array->bytes.data());
        case mxCHAR_CLASS:
            return const_cast<mxChar*>(array->chars.data());
        default:
            return nullptr;
    }
}

double mxGetScalar(const mxArray* array) {
    // An empty array has no element 0 to read.
    if (mxGetNumberOfElements(array) == 0) {
        return 0.0;
    }
    switch (array->classId) {
        case mxDOUBLE_CLASS:
            // The imaginary part of a complex array is ignored.
            return array->real[0];
        case mxUINT8_CLASS:
            return array->bytes[0];
        case mxCHAR_CLASS:
            // Gives the character code, so text starting with "A" yields 65.
            return array->chars[0];
        default:
            return 0.0;
    }
}

int mxGetString(const mxArray* array, char* buffer, mwSize size) {
    if (buffer == nullptr || size == 0) {
        return 1;
    }
    if (array == nullptr || array->classId != mxCHAR_CLASS) {
        buffer[0] = '\0';
        return 1;
    }
    size_t length = array->chars.size();
    // One place is reserved for the terminator; size is at least 1 here, so the subtraction cannot
    // wrap. "calib" with size 4 keeps "cal" and returns 1, while size 6 holds it all and returns
    // 0.
    size_t kept = length < size - 1 ? length : size - 1;
    for (size_t i = 0; i < kept; ++i) {
        mxChar c = array->chars[i];
        // Codes of 256 and up do not fit in one byte and become '?'. This replacement does not
        // count as a cut, so the result can still be 0.
        buffer[i] = c < 256 ? static_cast<char>(c) : '?';
    }
    buffer[kept] = '\0';
    return kept == length ? 0 : 1;
}

}  // extern "C"
