// How sure each height of a height map is, and whether its phase lies inside
// the range that the calibration planes covered at its pixel.
//
// At pixel (c, r) with measured phase phi and the table's polynomial p, the
// standard uncertainty of the height p(phi) is
//
//   sigma^2 = p'(phi)^2 sigma_phi^2 + sigma_cal^2(c, r, phi)
//
// sigma_phi is the phase noise of the measurement: k / m(c, r) where the
// recording's modulation m is given (k, the camera's noise on each part of a
// complex pixel, measured on the phase map itself: NoiseScale), otherwise the
// phase noise that the calibration planes showed at (c, r) (the model's noise
// surface).  sigma_cal is the calibration's own uncertainty at that pixel and
// phase: the covariance of the pixel's least-squares polynomial through the
// planes' points (phi_i, h_i), from the errors of those points (each plane's
// surfaces fitted to N noisy samples with T terms: variance T / N of the
// samples') and the polynomial's misfit s^2 = chi^2 / (n - order):
//
//   sigma_cal^2 = sum_i w_i^2 (v_i + s^2) + s^2,   w = A (A'A)^-1 g(phi)
//
// with A the pixel's n x order matrix of the powers of phi_i / 64, g(phi) the
// powers of phi / 64, v_i = p'(phi_i)^2 var_phi(c, r) T / N_i + var_h 3 / N_i.
// Inside the planes' range sum w_i^2 is about order / n; beyond it the
// polynomial extrapolates and w grows with the distance, as the error does.
// docs/uncertainty.md derives and measures it.
#ifndef CALIB_UNCERTAINTY_HEIGHTUNCERTAINTY_H
#define CALIB_UNCERTAINTY_HEIGHTUNCERTAINTY_H

#include <cstddef>
#include <string>
#include <vector>

#include "uncertaintymodel.h"

namespace uncertainty {

// Maps of rows x columns (the table's size), row-major.
struct Inputs {
    const coefficientfile::Table* table = nullptr;
    const Model* model = nullptr;
    const double* phase = nullptr;
    const double* modulation = nullptr;  // may be null
    const double* mask = nullptr;        // may be null; nonzero and not NaN: valid
};

struct Result {
    // The standard uncertainty of each height in mm; NaN where there is no
    // height (masked, phase not finite, polynomial not finite).
    std::vector<float> sigma;
    // How far outside the planes' phase range the pixel's phase lies, as a
    // height: p(phi) - p(phi_edge), phi_edge the nearer end of the range (so
    // positive above the range where the height grows with the phase); 0
    // inside; NaN where there is no height.
    std::vector<float> outside;
    // 1 where outside is nonzero, else 0.
    std::vector<unsigned char> outOfRange;
    double noiseScale = 0.0;  // k, when a modulation was given
    std::size_t heights = 0;  // pixels with a height
    std::size_t flagged = 0;  // of them out of range
};

// The camera's noise k on each part of a complex pixel, in the modulation's
// unit, from the phase map and the modulation: the robust spread (1.4826
// times the median absolute value) of the second differences of the phase
// along the rows, each times its pixel's modulation, over sqrt(6) (the
// variance of phi[c-1] - 2 phi[c] + phi[c+1] is 6 k^2 / m^2 where m changes
// slowly); the same along the columns, and the smaller of the two (a surface's
// curvature only adds).  0 when fewer than 100 differences can be formed.
double NoiseScale(std::size_t rows, std::size_t cols, const double* phase,
                  const double* modulation, const double* mask);

// False with the reason when the model does not belong to the table or no
// noise scale can be measured from the given modulation.
bool EvaluateUncertainty(const Inputs& inputs, Result* result, std::string* error);

}  // namespace uncertainty

#endif
