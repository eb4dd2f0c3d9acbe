// The fringe-locked phase ripple measured on calibration planes.
//
// A plane's true unwrapped phase is smooth over the image, its ripple is not:
// each plane's phase samples are fitted with the builder's polynomial surface
// of intp terms together with sin(k w) and cos(k w), k = 1..K, of the wrapped
// phase w = true phase mod 2 pi.  The true phase is the plane's smooth
// surface: first the surface of its measured phase, then, pass after pass,
// the surface of its measured phase less the ripple found so far, until the
// ripple settles.  The planes share the ripple: their harmonic coefficients
// are pooled, each plane weighted by what its fit knows of them (its normal
// equations over its residual variance), so the result is the joint
// least-squares fit of every plane's own surface and one ripple.
//
// Uncertainty: the pooled covariance, widened by the planes' scatter about
// the pooled value where that is larger than their own fits promise.  A
// harmonic is significant when the chance that noise alone makes it as large
// is below 0.001 shared among the harmonics (chi-square with 2 degrees of
// freedom).  Its size in mm is its amplitude over the planes' phase-to-height
// slope.
#ifndef CALIB_RIPPLE_RIPPLEESTIMATE_H
#define CALIB_RIPPLE_RIPPLEESTIMATE_H

#include <cstddef>
#include <string>
#include <vector>

#include "planefile.h"
#include "ripplemodel.h"

namespace ripple {

using tablebuilder::planefile::PlaneSample;

// The samples of one plane file.
struct PlaneView {
    int number = 0;  // k of plane<k>.txt
    const PlaneSample* samples = nullptr;
    std::size_t count = 0;
};

struct EstimateOptions {
    int harmonics = 4;  // K: harmonics 1..K
    int intp = 15;      // terms of each plane's phase surface
    // A harmonic is left out of a plane's fit when its variance there would be
    // this many times what it would be without the surface and the other
    // harmonics (it aliases with them on that plane).
    double aliasLimit = 100.0;
    double significance = 1e-3;  // shared among the harmonics
};

// Samples a plane needs beyond the fit's terms, so that its noise is measured.
constexpr int kSpareSamples = 10;
constexpr int kMostHarmonics = 64;
constexpr int kMostTerms = 210;

struct HarmonicEstimate {
    int k = 0;
    bool determined = false;  // fitted on at least one plane
    std::string reason;       // why not, when not determined
    int planes = 0;           // planes whose fits hold it
    Harmonic value;           // the pooled sine and cosine, rad
    double varSine = 0.0, varCosine = 0.0, covariance = 0.0;  // rad^2
    double amplitude = 0.0, amplitudeSigma = 0.0;  // rad
    double phase = 0.0, phaseSigma = 0.0;          // rad
    double amplitudeMm = 0.0, amplitudeSigmaMm = 0.0;  // NaN without a slope
    double chiSquare = 0.0;  // of the value against 0, 2 degrees of freedom
    double pValue = 1.0;
    bool significant = false;
};

struct PlaneEstimate {
    int plane = 0;
    std::size_t samples = 0;
    bool used = false;
    std::string reason;  // why not used, or which harmonics were left out
    double residualRms = 0.0;  // rad, of the joint fit
    std::vector<double> amplitude;  // per harmonic 1..K, NaN where left out
};

struct Estimate {
    bool ok = false;
    std::string reason;  // why there is no estimate
    int harmonicsFitted = 0;
    int intp = 0;
    std::vector<HarmonicEstimate> harmonics;  // k = 1..K
    std::vector<PlaneEstimate> planes;
    double slope = 0.0;     // rad per mm; NaN when the planes give none
    double scatter = 1.0;   // the planes' scatter over their promise (>= 1)
    bool significant = false;
    std::string invertible;  // empty, or why the ripple cannot be taken out
    Ripple ripple;          // the determined harmonics: the correction
};

// Why planes cannot give an estimate with these options, or empty.
std::string Unestimable(const std::vector<PlaneView>& planes, const EstimateOptions& options);

Estimate EstimateRipple(const std::vector<PlaneView>& planes, const EstimateOptions& options);

// Replaces every sample's phase by the true phase (Ripple::TruePhase),
// rounded to float as a plane file holds it.
void CorrectSamples(const Ripple& ripple, std::vector<PlaneSample>* samples);

}  // namespace ripple

#endif
