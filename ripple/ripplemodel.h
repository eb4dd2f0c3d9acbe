// The fringe-locked phase ripple of a nonlinear projector and camera, and its
// removal from measured phases.
//
// A phase-shifted recording whose intensities do not follow the fringe
// linearly (a gamma) measures, at a point whose true unwrapped phase is t,
//
//     measured = t + r(w),   r(w) = sum over k of s_k sin(k w) + c_k cos(k w),
//
// where w = t mod 2 pi is the wrapped phase.  Harmonic k is also written as
// A_k sin(k w + theta_k): s_k = A_k cos(theta_k), c_k = A_k sin(theta_k).
// The ripple repeats with every fringe, so no polynomial in the phase or over
// the image takes it out; it is taken out by solving t + r(t) = measured for
// t.  That has one solution for every measured phase while the ripple never
// falls as fast as the phase rises: 1 + dr/dt > 0 everywhere (certainly so
// while sum over k of k A_k < 1); a margin of kLeastRise is kept.
#ifndef CALIB_RIPPLE_RIPPLEMODEL_H
#define CALIB_RIPPLE_RIPPLEMODEL_H

#include <cstddef>
#include <string>
#include <vector>

namespace ripple {

// The least rise of the measured phase per true phase that a ripple taken
// out must keep everywhere.
constexpr double kLeastRise = 0.05;
// The highest multiple of the wrapped phase a ripple holds.
constexpr int kMostMultiple = 1000;

struct Harmonic {
    int k = 1;            // multiple of the wrapped phase, from 1
    double sine = 0.0;    // s_k, rad
    double cosine = 0.0;  // c_k, rad

    double Amplitude() const;  // A_k, rad
    double Phase() const;      // theta_k, rad, in (-pi, pi]
    static Harmonic FromAmplitude(int k, double amplitude, double phase);
};

struct Ripple {
    std::vector<Harmonic> harmonics;

    // r at the given phase (any unwrapped phase: r repeats every 2 pi).
    double At(double phase) const;
    // dr/dt at the given phase.
    double Slope(double phase) const;
    // The largest |dr/dt| can be: sum over k of k A_k.
    double SteepestSlope() const;
    // A lower bound of 1 + dr/dt over every phase: how little the measured
    // phase rises with the true one at the least.
    double LeastRise() const;
    // Empty when every measured phase has one true phase, with a margin
    // (LeastRise above kLeastRise); else why not.
    std::string NotInvertible() const;

    // The true phase t with t + r(t) = measured.  A phase that is not finite
    // is returned as it is.  Needs NotInvertible() to be empty.
    double TruePhase(double measured) const;
    // TruePhase of each of count values, in place.
    void Correct(double* phases, std::size_t count) const;
    void Correct(float* phases, std::size_t count) const;
};

}  // namespace ripple

#endif
