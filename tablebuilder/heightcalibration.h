// Per-pixel phase-to-height calibration from the fitted surfaces of the
// calibration planes, and its coefficient file.
#ifndef CALIB_TABLEBUILDER_HEIGHTCALIBRATION_H
#define CALIB_TABLEBUILDER_HEIGHTCALIBRATION_H

#include <functional>
#include <utility>
#include <vector>

#include "polynomialsurface.h"

struct SurfacePair {
    PolynomialSurface* phaseSurface;
    PolynomialSurface* heightSurface;
};

class CHeightCalibration {
public:
    CHeightCalibration();
    ~CHeightCalibration();
    CHeightCalibration(const CHeightCalibration&) = delete;
    CHeightCalibration& operator=(const CHeightCalibration&) = delete;

    // Appends the pair; the calibration owns both surfaces from then on.
    void AddSurfacePair(SurfacePair pair);
    // Deletes every pair's surfaces and empties the list.
    void ClearSurfaces();
    // Releases every coefficient matrix and empties the list.
    void ClearMatrices();

    // Fits every pixel's polynomial of order coefficients in the phase.
    void CalculateCoefficientMatrices(int width, int height, double* avgChiSquare,
                                      double* minChiSquare, double* maxChiSquare);

    // Optional outputs of the next calculation: when map is not null it
    // receives every pixel's chi-square, width x height doubles, row-major
    // (element r*width + c); progress, when set, is called on the caller's
    // thread after each completed row with the rows done and the rows.
    void SetChiSquareMap(double* map) { chiSquareMap = map; }
    void SetProgress(std::function<void(int rowsDone, int rows)> callback) {
        progress = std::move(callback);
    }

    // Writes the coefficient file; failures are reported through the event log.
    void SaveCoefficients(const char* path);

    int Width() const { return width; }
    int Height() const { return height; }
    const std::vector<float*>& CoefficientMatrices() const { return coefficientMatrices; }
    const std::vector<SurfacePair>& SurfacePairs() const { return surfacePairs; }

private:
    std::vector<SurfacePair> surfacePairs;
    std::vector<float*> coefficientMatrices;

public:
    int order;  // coefficients per pixel, set by the caller before the calculation

private:
    int width;
    int height;
    double* chiSquareMap = nullptr;
    std::function<void(int, int)> progress;
};

#endif
