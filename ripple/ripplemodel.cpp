#include "ripplemodel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ripple {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Steps of TruePhase at most: a few of Newton's reach the last bit.
constexpr int kMostSteps = 100;
// Points of LeastRise a period of the highest harmonic.
constexpr int kGridPerPeriod = 64;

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

double Ripple::LeastRise() const {
    // 1 + dr/dt on a grid of kGridPerPeriod points a period of the highest
    // harmonic; between two of them it falls by at most the grid's spacing
    // squared over 8 times the largest second derivative, kept as a margin.
    int highest = 1;
    double bend = 0.0;
    for (const Harmonic& h : harmonics) {
        highest = std::max(highest, h.k);
        bend += static_cast<double>(h.k) * h.k * h.Amplitude();
    }
    const int points = kGridPerPeriod * highest;
    const double spacing = kTwoPi / points;
    double least = HUGE_VAL;
    for (int i = 0; i < points; ++i)
        least = std::min(least, 1.0 + Slope(i * spacing));
    return least - bend * spacing * spacing / 8.0;
}

std::string Ripple::NotInvertible() const {
    for (const Harmonic& h : harmonics) {
        if (h.k < 1 || h.k > kMostMultiple)
            return "harmonic " + std::to_string(h.k) + " is not a multiple from 1 to " +
                   std::to_string(kMostMultiple);
        if (!std::isfinite(h.sine) || !std::isfinite(h.cosine))
            return "harmonic " + std::to_string(h.k) + " has a value that is not finite";
    }
    const double least = LeastRise();
    if (!(least > kLeastRise)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the ripple falls as fast as the phase rises (the measured phase rises by "
                      "%.3g at the least per true phase, must by more than %g): a measured "
                      "phase has more than one true phase",
                      least, kLeastRise);
        return text;
    }
    return std::string();
}

double Ripple::TruePhase(double measured) const {
    if (!std::isfinite(measured) || harmonics.empty())
        return measured;
    // t + r(t) - measured rises with t and has its root within the ripple's
    // largest size of measured: Newton's steps, kept inside the bracket by
    // halving it where a step would leave it.
    double size = 0.0;
    for (const Harmonic& h : harmonics)
        size += h.Amplitude();
    double lo = measured - size, hi = measured + size;
    double t = measured - At(measured);
    for (int step = 0; step < kMostSteps; ++step) {
        const double f = t + At(t) - measured;
        if (f == 0.0)
            break;
        if (f < 0.0)
            lo = t;
        else
            hi = t;
        double next = t - f / (1.0 + Slope(t));
        if (!(next > lo && next < hi))
            next = 0.5 * (lo + hi);
        const double change = std::fabs(next - t);
        t = next;
        if (!(change > 1e-15 * (1.0 + std::fabs(measured))))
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
