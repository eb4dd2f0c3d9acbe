// CHeightCalibration's calculation with the fast pixel loop: apart from
// heightcalibration.cpp, as the calibration core defines no form of the loop
// (the reference build links it with the straightforward one).
#include "heightcalibration.h"
#include "pixelloop.h"

namespace tablebuilder {

void CHeightCalibration::CalculateCoefficientMatrices(int newWidth, int newHeight,
                                                      double* avgChiSquare, double* minChiSquare,
                                                      double* maxChiSquare) {
    CalculateCoefficientMatrices(newWidth, newHeight, avgChiSquare, minChiSquare, maxChiSquare,
                                 CalculatePixelPolynomials);
}

}  // namespace tablebuilder
