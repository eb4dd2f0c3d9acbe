// The terms of a bivariate polynomial surface and the powers that evaluate
// them.  Terms run by total degree d = 0, 1, 2, ...; within a degree the x
// exponent falls from d to 0 while the y exponent rises from 0 to d.
#ifndef CALIB_TABLEBUILDER_SURFACETERMS_H
#define CALIB_TABLEBUILDER_SURFACETERMS_H

namespace tablebuilder {

// exponents[1..n] = the x exponents of terms 1..n.
inline void FillXExponents(int* exponents, int n) {
    int value = 0;
    int degree = 0;
    for (int k = 1; k <= n; k++) {
        exponents[k] = value;
        value = value - 1;
        if (value < 0) {
            degree = degree + 1;
            value = degree;
        }
    }
}

// exponents[1..n] = the y exponents of terms 1..n.
inline void FillYExponents(int* exponents, int n) {
    int value = 0;
    int degree = 0;
    for (int k = 1; k <= n; k++) {
        exponents[k] = value;
        value = value + 1;
        if (value > degree) {
            value = 0;
            degree = degree + 1;
        }
    }
}

// base^exponent in single precision by repeated squaring, every product
// rounded to float.  An exponent of 0 gives exactly 1, also for base 0.
inline float IntegerPower(float base, int exponent) {
    unsigned int bits = exponent < 0 ? 0u - static_cast<unsigned int>(exponent)
                                     : static_cast<unsigned int>(exponent);
    float result = 1.0f;
    float square = base;
    while (bits != 0) {
        if ((bits & 1u) != 0) {
            result = result * square;
        }
        bits >>= 1;
        if (bits != 0) {
            square = square * square;
        }
    }
    return exponent < 0 ? 1.0f / result : result;
}

}  // namespace tablebuilder

#endif
