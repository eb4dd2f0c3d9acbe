/*
 * Checks the ripple model on harmonics chosen by hand: amplitude and phase against the
 * coefficients, the slope against a numerical derivative, and TruePhase by adding a ripple to
 * known phases and solving for them again. The last two tests sit on either side of the limit for
 * a ripple that can be taken out.
 */
#include "ripplemodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ripple {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// The slopes add up to at most 0.2 + 0.09 + 0.06 = 0.35, well below 1, so this ripple can be taken
// out.
Ripple Sample() {
    Ripple r;
    r.harmonics.push_back(Harmonic::FromAmplitude(4, 0.05, 0.7));
    r.harmonics.push_back(Harmonic::FromAmplitude(3, 0.03, -2.0));
    r.harmonics.push_back(Harmonic::FromAmplitude(6, 0.01, 3.0));
    return r;
}

TEST(RippleModel, AmplitudeAndPhaseNameTheSameHarmonic) {
    const Harmonic h = Harmonic::FromAmplitude(4, 0.05, 0.7);
    EXPECT_NEAR(h.Amplitude(), 0.05, 1e-16);
    EXPECT_NEAR(h.Phase(), 0.7, 1e-15);
    // A sin(k w + theta) at a few phases.
    Ripple r;
    r.harmonics.push_back(h);
    for (double w : {0.0, 0.3, 2.0, -1.0})
        EXPECT_NEAR(r.At(w), 0.05 * std::sin(4 * w + 0.7), 1e-16) << w;
}

TEST(RippleModel, RepeatsWithEveryFringeAndItsSlopeIsTheDerivative) {
    const Ripple r = Sample();
    for (double t : {0.1, 1.7, 4.0}) {
        EXPECT_NEAR(r.At(t + 37 * kTwoPi), r.At(t), 1e-13) << t;
        const double h = 1e-6;
        // The central difference has an error of order h squared, far below the tolerance at this
        // step.
        EXPECT_NEAR(r.Slope(t), (r.At(t + h) - r.At(t - h)) / (2 * h), 1e-8) << t;
    }
    EXPECT_NEAR(r.SteepestSlope(), 4 * 0.05 + 3 * 0.03 + 6 * 0.01, 1e-15);
}

TEST(RippleModel, TruePhaseUndoesTheRippleToTheLastBits) {
    const Ripple r = Sample();
    ASSERT_EQ(r.NotInvertible(), "");
    for (double t = -20.0; t < 300.0; t += 0.37) {
        const double measured = t + r.At(t);
        // The tolerance grows with t, as the spacing of doubles does.
        EXPECT_NEAR(r.TruePhase(measured), t, 1e-12 * (1 + std::fabs(t))) << t;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values that are not finite come back before any step is taken, since no bracket could be
    // built around them.
    EXPECT_TRUE(std::isnan(r.TruePhase(nan)));
    EXPECT_EQ(r.TruePhase(HUGE_VAL), HUGE_VAL);
    EXPECT_EQ(Ripple().TruePhase(1.25), 1.25);

    float phases[3] = {1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
    r.Correct(phases, 3);
    EXPECT_FLOAT_EQ(phases[0], static_cast<float>(r.TruePhase(1.0)));
    EXPECT_TRUE(std::isnan(phases[2]));
}

// Harmonics whose slopes could add up beyond the phase's but never do.
TEST(RippleModel, AStrongRippleThatNeverFallsAsFastAsThePhaseRisesIsTakenOut) {
    Ripple r;
    r.harmonics = {Harmonic::FromAmplitude(3, 0.2, 0.0), Harmonic::FromAmplitude(6, 0.05, 0.5),
                   Harmonic::FromAmplitude(9, 0.02, 0.0)};
    // The bound is 0.6 + 0.3 + 0.18 = 1.08, but the three slopes do not reach their lowest values
    // at the same phase. NotInvertible therefore has to go by LeastRise and not by this sum.
    EXPECT_GT(r.SteepestSlope(), 1.0);
    EXPECT_NEAR(r.LeastRise(), 0.449, 0.01);
    ASSERT_EQ(r.NotInvertible(), "");
    for (double t = -3.0; t < 30.0; t += 0.0137) {
        const double measured = t + r.At(t);
        EXPECT_NEAR(r.TruePhase(measured), t, 1e-12 * (1 + std::fabs(t))) << t;
    }
}

TEST(RippleModel, ARippleSteeperThanThePhaseCannotBeTakenOut) {
    Ripple steep;
    // 4 * 0.26 = 1.04, so the measured phase falls where cos(4 w) = -1: the rise there is -0.04.
    steep.harmonics.push_back(Harmonic::FromAmplitude(4, 0.26, 0.0));
    EXPECT_NE(steep.NotInvertible().find("more than one true phase"), std::string::npos);
    // Slopes that fall together at w = 0 to nearly the phase's rise: the
    // measured phase all but stalls there.
    Ripple aligned;
    aligned.harmonics = {Harmonic::FromAmplitude(3, 0.25, M_PI),
                         Harmonic::FromAmplitude(6, 0.0375, M_PI)};
    EXPECT_LT(aligned.SteepestSlope(), 1.0);
    // At w = 0 the rise is 1 - 0.75 - 0.225 = 0.025. It is still positive, but below the margin
    // kLeastRise of 0.05, so the ripple is refused.
    EXPECT_NEAR(aligned.LeastRise(), 0.025, 1e-3);
    EXPECT_NE(aligned.NotInvertible(), "");
    Ripple zero;
    // A multiple of 0 would be a constant offset with no slope, so it is the range check that
    // refuses it and not the rise.
    zero.harmonics.push_back(Harmonic::FromAmplitude(0, 0.01, 0.0));
    EXPECT_NE(zero.NotInvertible(), "");
    Ripple nan;
    nan.harmonics.push_back(Harmonic{2, std::nan(""), 0.0});
    EXPECT_NE(nan.NotInvertible(), "");
}

}  // namespace
}  // namespace ripple
