#include "ripplemodel.h"

#include <cmath>
#include <cstdio>

namespace ripple {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Newton's steps of TruePhase at most: a few reach the last bit.
constexpr int kMostSteps = 50;

}  // namespace

double Harmonic::Amplitude() const {
    return std::hypot(sine, cosine);
}

double Harmonic::Phase() const {
    return std::atan2(cosine, sine);
}

Harmonic Harmonic::FromAmplitude(int k, double amplitude, double phase) {
    Harmonic h;
    h.k = k;
    h.sine = amplitude * std::cos(phase);
    h.cosine = amplitude * std::sin(phase);
    return h;
}

double Ripple::At(double phase) const {
    const double w = std::remainder(phase, kTwoPi);
    double sum = 0.0;
    for (const Harmonic& h : harmonics) {
        const double a = h.k * w;
        sum += h.sine * std::sin(a) + h.cosine * std::cos(a);
    }
    return sum;
}

double Ripple::Slope(double phase) const {
    const double w = std::remainder(phase, kTwoPi);
    double sum = 0.0;
    for (const Harmonic& h : harmonics) {
        const double a = h.k * w;
        sum += h.k * (h.sine * std::cos(a) - h.cosine * std::sin(a));
    }
    return sum;
}

double Ripple::SteepestSlope() const {
    double sum = 0.0;
    for (const Harmonic& h : harmonics)
        sum += std::fabs(static_cast<double>(h.k)) * h.Amplitude();
    return sum;
}

std::string Ripple::NotInvertible() const {
    for (const Harmonic& h : harmonics) {
        if (h.k < 1)
            return "harmonic " + std::to_string(h.k) + " is not a multiple from 1";
        if (!std::isfinite(h.sine) || !std::isfinite(h.cosine))
            return "harmonic " + std::to_string(h.k) + " has a value that is not finite";
    }
    const double steepest = SteepestSlope();
    if (!(steepest < 1.0)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the ripple falls faster than the phase rises (sum of k times amplitude "
                      "%.3g, must stay below 1): a measured phase has more than one true phase",
                      steepest);
        return text;
    }
    return std::string();
}

double Ripple::TruePhase(double measured) const {
    if (!std::isfinite(measured) || harmonics.empty())
        return measured;
    // Newton's steps on t + r(t) - measured, whose slope 1 + r'(t) stays
    // above 0 for an invertible ripple.
    double t = measured - At(measured);
    for (int step = 0; step < kMostSteps; ++step) {
        const double change = (t + At(t) - measured) / (1.0 + Slope(t));
        t -= change;
        if (!(std::fabs(change) > 1e-15 * (1.0 + std::fabs(measured))))
            break;
    }
    return t;
}

void Ripple::Correct(double* phases, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i)
        phases[i] = TruePhase(phases[i]);
}

void Ripple::Correct(float* phases, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i)
        phases[i] = static_cast<float>(TruePhase(phases[i]));
}

}  // namespace ripple
