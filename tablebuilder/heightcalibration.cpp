#include "heightcalibration.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "coefficientfile.h"
#include "eventlog.h"
#include "numeric/fits.h"
#include "numeric/unitarrays.h"

namespace {

const char kSource[] = "CHeightCalibration";
const char kSaveSource[] = "CHeightCalibration::SaveCoefficients";

// The fit works on the phase divided by 64, which keeps the powers of typical
// unwrapped phases near 1.
constexpr double kPhaseScale = 0.015625;
constexpr double kPhaseUnscale = 64.0;

// Formats one log message and hands it to the event log.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void Log(int level, const char* source, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        LogMessage(level, source, small);
    } else if (length >= 0) {
        std::vector<char> large(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, copy);
        LogMessage(level, source, large.data());
    }
    va_end(copy);
}

// True when every value of a pixel's fit, and every power of the phase that
// its design matrix holds, is finite: the decomposition of anything else
// cannot converge, which would end the process.
bool DecomposableFit(const double* x, const double* y, int n, int order) {
    for (int i = 1; i <= n; ++i) {
        if (!std::isfinite(y[i])) {
            return false;
        }
        double power = 1.0;
        for (int k = 1; k < order; ++k) {
            power *= x[i];
        }
        if (!std::isfinite(x[i]) || !std::isfinite(power)) {
            return false;
        }
    }
    return true;
}

}  // namespace

CHeightCalibration::CHeightCalibration() : order(0), width(0), height(0) {}

CHeightCalibration::~CHeightCalibration() {
    ClearMatrices();
    ClearSurfaces();
}

void CHeightCalibration::AddSurfacePair(SurfacePair pair) { surfacePairs.push_back(pair); }

void CHeightCalibration::ClearSurfaces() {
    for (SurfacePair& pair : surfacePairs) {
        delete pair.phaseSurface;
        delete pair.heightSurface;
    }
    surfacePairs.clear();
}

void CHeightCalibration::ClearMatrices() {
    for (float* matrix : coefficientMatrices) {
        delete[] matrix;
    }
    coefficientMatrices.clear();
}

void CHeightCalibration::CalculateCoefficientMatrices(int newWidth, int newHeight,
                                                      double* avgChiSquare, double* minChiSquare,
                                                      double* maxChiSquare) {
    const int n = static_cast<int>(surfacePairs.size());
    if (n == 0) {
        LogMessage(Error, kSource, "CalculateCoefficientMatrices: No surfaces loaded");
        return;
    }
    // Each pixel's fit needs at least one coefficient and at least as many
    // planes as coefficients; a table must have a size whose pixel count is an
    // int.  Otherwise nothing changes.
    if (order < 1) {
        Log(Error, kSource, "CalculateCoefficientMatrices: Order %d is below 1", order);
        return;
    }
    if (n < order) {
        Log(Error, kSource,
            "CalculateCoefficientMatrices: %d surfaces loaded, at least %d needed for order %d", n,
            order, order);
        return;
    }
    if (newWidth < 0 || newHeight < 0 || (newHeight > 0 && newWidth > INT_MAX / newHeight)) {
        Log(Error, kSource, "CalculateCoefficientMatrices: Invalid table size %dx%d", newWidth,
            newHeight);
        return;
    }

    ClearMatrices();
    const std::size_t pixels = static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight);
    for (int k = 0; k < order; ++k) {
        float* matrix = new (std::nothrow) float[pixels];
        if (matrix == nullptr) {
            ClearMatrices();
            Log(Error, kSource, "CalculateCoefficientMatrices: Not enough memory for %d matrices of %dx%d",
                order, newWidth, newHeight);
            return;
        }
        coefficientMatrices.push_back(matrix);
    }
    width = newWidth;
    height = newHeight;

    double* x = dvector(n);
    double* y = dvector(n);

    int unfitted = 0;
    float sum = 0.0f;
    float smallest = 1.0e6f;
    float largest = -1.0e6f;
    // A table without pixels may still have billions of rows (or columns): it is
    // not walked row by row.
    for (int r = 0; r < height && pixels > 0; ++r) {
        const float row = static_cast<float>(r);
        for (int c = 0; c < width; ++c) {
            const float column = static_cast<float>(c);
            for (int i = 1; i <= n; ++i) {
                const SurfacePair& pair = surfacePairs[static_cast<std::size_t>(i - 1)];
                x[i] = static_cast<double>(pair.phaseSurface->Evaluate(column, row)) * kPhaseScale;
                y[i] = static_cast<double>(pair.heightSurface->Evaluate(column, row));
            }
            const std::size_t index =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(c);
            if (!DecomposableFit(x, y, n, order)) {
                for (int k = 0; k < order; ++k) {
                    coefficientMatrices[static_cast<std::size_t>(k)][index] =
                        std::numeric_limits<float>::quiet_NaN();
                }
                ++unfitted;
                continue;
            }
            double chisq = 0.0;
            double* a = dpolyfit(x, y, &chisq, n, order);

            sum = static_cast<float>(static_cast<double>(sum) + chisq);
            if (chisq > largest) {
                largest = static_cast<float>(chisq);
            }
            if (chisq < smallest) {
                smallest = static_cast<float>(chisq);
            }

            double power = 1.0;
            for (int k = 0; k < order; ++k) {
                coefficientMatrices[static_cast<std::size_t>(k)][index] =
                    static_cast<float>(a[k + 1] / power);
                power *= kPhaseUnscale;
            }
            freedvector(a);
        }
    }

    if (unfitted > 0) {
        Log(Warning, kSource,
            "CalculateCoefficientMatrices: %d pixels have surface values that are not finite or "
            "overflow; their coefficients are not-a-number",
            unfitted);
    }
    const double average =
        static_cast<double>(sum) /
        (static_cast<double>(width) * static_cast<double>(height) - static_cast<double>(unfitted));
    Log(Info, kSource,
        "Coefficient matrices fit to polynomial of order %d with avg chisq=%4.3f "
        "(min:%4.3f,max:%4.3f)",
        order, average, static_cast<double>(smallest), static_cast<double>(largest));
    *avgChiSquare = average;
    *minChiSquare = static_cast<double>(smallest);
    *maxChiSquare = static_cast<double>(largest);

    freedvector(x);
    freedvector(y);
}

void CHeightCalibration::SaveCoefficients(const char* path) {
    coefficientfile::Header header;
    header.matrixCount = static_cast<std::int32_t>(coefficientMatrices.size());
    header.width = width;
    header.height = height;
    std::string error;
    if (!coefficientfile::Write(path, header, coefficientMatrices, &error)) {
        Log(Error, kSaveSource, "Error while writing to cof_file %s", path);
    }
}
