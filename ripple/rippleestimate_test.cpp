/*
 * Builds synthetic planes whose true phase and ripple are known, and checks what EstimateRipple
 * makes of them against those values. A PlaneMaker turns a phase formula, a ripple and a noise
 * level into the samples of one plane; Planes collects several at rising heights, and PlaneSet
 * hands them on as views that point into its own vectors. The tests go from exact data to noisy
 * data, to sampling that hides the ripple, to too few samples, and end with a known ripple taken
 * out of samples directly.
 */
#include "rippleestimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace ripple {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// A plane of samples on a grid: phase = base + slope * height + ripple(true
// phase) + noise, the true phase smooth over the image (a quadratic).
struct PlaneMaker {
    // The default grid has 640 / 16 = 40 columns and 480 / 16 = 30 rows, so 1200 samples a plane.
    // The uncertainty expected of noisy planes below rests on that count.
    int width = 640, height = 480, spacing = 16;
    double phasePerPixel = 0.061;  // about 6 rad between samples: many fringes
    double slope = 0.27;           // rad per mm
    double noise = 0.0;
    Ripple ripple;
    unsigned seed = 1;

    std::vector<PlaneSample> Make(double z, int plane) const {
        // Seeding afresh in each call makes a plane repeatable: the same maker, height and plane
        // number give the same noise, while another plane number gets a stream of its own.
        std::mt19937 random(seed + 977u * static_cast<unsigned>(plane));
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<PlaneSample> samples;
        for (int r = 0; r < height; r += spacing) {
            for (int c = 0; c < width; c += spacing) {
                // The height enters twice, as slope * z and as a factor on the column term, so the
                // phase per mm grows with the column. A test that expects a slope has to average
                // this over the image.
                const double t = phasePerPixel * c * (1.0 + 1e-4 * z) + 0.004 * r +
                                 2e-5 * c * c + 1e-5 * c * r + slope * z;
                // The ripple is taken at the true phase, not at the measured one; this is the
                // relation that TruePhase inverts.
                double measured = t + ripple.At(t);
                if (noise > 0)
                    measured += noise * normal(random);
                samples.push_back({static_cast<float>(c), static_cast<float>(r),
                                   static_cast<float>(measured), static_cast<float>(z)});
            }
        }
        return samples;
    }
};

// The views hold pointers into samples, so the set must outlive them. Views has to be called again
// once a plane is added, because an earlier list lacks it.
struct PlaneSet {
    std::vector<std::vector<PlaneSample>> samples;
    std::vector<PlaneView> Views() const {
        std::vector<PlaneView> views;
        // Plane numbers count from 1, while the tests index the estimate's planes from 0.
        for (std::size_t i = 0; i < samples.size(); ++i)
            views.push_back({static_cast<int>(i + 1), samples[i].data(), samples[i].size()});
        return views;
    }
};

// Heights step by 5 mm from 0, and k also serves as the plane number that picks the noise.
PlaneSet Planes(const PlaneMaker& maker, int count) {
    PlaneSet set;
    for (int k = 0; k < count; ++k)
        set.samples.push_back(maker.Make(5.0 * k, k));
    return set;
}

TEST(RippleEstimate, AnExactRippleIsRecoveredToTheRoundingOfThePlaneFiles) {
    PlaneMaker maker;
    maker.phasePerPixel = 0.02;  // phases to about 60 rad: float steps of 4e-6 rad
    maker.slope = 0.05;
    maker.ripple.harmonics = {Harmonic::FromAmplitude(4, 0.05, 0.7),
                              Harmonic::FromAmplitude(3, 0.03, -2.0),
                              Harmonic::FromAmplitude(1, 0.002, 1.0)};
    const PlaneSet set = Planes(maker, 4);
    EstimateOptions options;
    options.intp = 6;  // the true phase is a quadratic
    const Estimate e = EstimateRipple(set.Views(), options);
    ASSERT_TRUE(e.ok) << e.reason;
    ASSERT_EQ(e.harmonics.size(), 4u);
    // Sine and cosine coefficients of harmonics 1 to 4, in rad. FromAmplitude puts the cosine of
    // the phase into the sine coefficient, hence the order of the pairs; harmonic 2 was not put in
    // and must come out as zero.
    const double want[4][2] = {{0.002 * std::cos(1.0), 0.002 * std::sin(1.0)},
                               {0.0, 0.0},
                               {0.03 * std::cos(-2.0), 0.03 * std::sin(-2.0)},
                               {0.05 * std::cos(0.7), 0.05 * std::sin(0.7)}};
    for (int k = 1; k <= 4; ++k) {
        const HarmonicEstimate& h = e.harmonics[static_cast<std::size_t>(k - 1)];
        ASSERT_TRUE(h.determined) << k;
        EXPECT_NEAR(h.value.sine, want[k - 1][0], 2e-7) << k;
        EXPECT_NEAR(h.value.cosine, want[k - 1][1], 2e-7) << k;
        EXPECT_EQ(h.planes, 4);
    }
    // Harmonic 2 is determined all the same: a value near zero is a result, and just not a
    // significant one.
    EXPECT_TRUE(e.harmonics[3].significant);
    EXPECT_FALSE(e.harmonics[1].significant);
    // The slope grows across the image by 0.02e-4 rad/mm a column: 0.05 at
    // column 0, on average 0.05 + 312 * 2e-6.
    const double slope = 0.05 + 312 * 2e-6;
    EXPECT_NEAR(e.slope, slope, 1e-6);
    EXPECT_NEAR(e.harmonics[3].amplitudeMm, 0.05 / slope, 1e-5);
    // The correction: the estimate's ripple takes the planes' ripple out.
    ASSERT_EQ(e.ripple.harmonics.size(), 4u);
    // Inverting with the estimated ripple what the true ripple did tests the coefficients
    // together, over several fringes and not only at the sampled phases.
    for (double t = 0.0; t < 60.0; t += 0.7)
        EXPECT_NEAR(e.ripple.TruePhase(t + maker.ripple.At(t)), t, 1e-6) << t;
    for (const PlaneEstimate& p : e.planes) {
        EXPECT_TRUE(p.used);
        EXPECT_LT(p.residualRms, 3e-6);  // the float rounding of the files
        EXPECT_NEAR(p.amplitude[3], 0.05, 1e-6);
    }
}

TEST(RippleEstimate, NoiseGivesAnHonestUncertaintyAndNoVerdictWithoutARipple) {
    PlaneMaker maker;
    maker.noise = 0.01;
    EstimateOptions options;
    {
        // The temporary PlaneSet lives until the end of this full expression, so the pointers in
        // its views hold throughout the call.
        const Estimate e = EstimateRipple(Planes(maker, 8).Views(), options);
        ASSERT_TRUE(e.ok) << e.reason;
        EXPECT_FALSE(e.significant);
        for (const HarmonicEstimate& h : e.harmonics) {
            EXPECT_FALSE(h.significant) << h.k;
            // 9600 samples of 0.01 rad: each coefficient to about 1.4e-4.
            EXPECT_NEAR(std::sqrt(h.varSine), 0.01 * std::sqrt(2.0 / 9600), 3e-5) << h.k;
            // About four times the 1.4e-4 expected of one coefficient, so noise alone stays below
            // it.
            EXPECT_LT(h.amplitude, 6e-4) << h.k;
        }
        EXPECT_LT(e.scatter, 1.5);
    }
    // The maker's seed is unchanged, so these planes carry the same noise as those above and
    // differ from them by the ripple alone.
    maker.ripple.harmonics = {Harmonic::FromAmplitude(4, 0.05, -1.2)};
    const Estimate e = EstimateRipple(Planes(maker, 8).Views(), options);
    ASSERT_TRUE(e.ok) << e.reason;
    EXPECT_TRUE(e.significant);
    const HarmonicEstimate& h4 = e.harmonics[3];
    EXPECT_TRUE(h4.significant);
    // The error is measured against the estimate's own sigma, so a sigma that comes out too small
    // fails here as well as a wrong value.
    EXPECT_LT(std::fabs(h4.amplitude - 0.05), 4 * h4.amplitudeSigma);
    EXPECT_LT(std::fabs(h4.phase + 1.2), 4 * h4.phaseSigma);
    EXPECT_NEAR(h4.amplitudeMm, 0.05 / 0.27, 0.01);
    for (int k = 1; k <= 3; ++k)
        EXPECT_FALSE(e.harmonics[static_cast<std::size_t>(k - 1)].significant) << k;
}

TEST(RippleEstimate, HarmonicsThatAliasWithTheSurfaceAreLeftOutWithTheReason) {
    // Samples every 16 pixels of fringes 16 pixels wide (2 pi / 16 per
    // pixel): every sample of a row sees the same wrapped phase, which changes
    // only slowly down the rows, so the surface takes up every harmonic.
    PlaneMaker aliased;
    aliased.phasePerPixel = kTwoPi / 16.0;
    aliased.ripple.harmonics = {Harmonic::FromAmplitude(4, 0.05, 0.3)};
    PlaneSet set;
    for (int k = 0; k < 3; ++k) {
        std::vector<PlaneSample> s;
        for (int r = 0; r < 480; r += 16)
            for (int c = 0; c < 640; c += 16) {
                // Going one sample to the right adds exactly one fringe. Down the 30 rows the
                // phase moves by 0.0002 * 464 = 0.093 rad, which turns harmonic 4 by only 0.37
                // rad, too little to tell it from a smooth surface.
                const double t = kTwoPi / 16.0 * c + 0.0002 * r + 2.0 * k;
                s.push_back({float(c), float(r), float(t + aliased.ripple.At(t)), float(5 * k)});
            }
        set.samples.push_back(std::move(s));
    }
    EstimateOptions options;
    options.intp = 10;
    Estimate e = EstimateRipple(set.Views(), options);
    // The estimate still succeeds: an undetermined harmonic is reported on its own entry and kept
    // out of e.ripple.
    ASSERT_TRUE(e.ok) << e.reason;
    for (const HarmonicEstimate& h : e.harmonics) {
        EXPECT_FALSE(h.determined) << h.k;
        EXPECT_NE(h.reason.find("aliases"), std::string::npos);
        EXPECT_FALSE(h.significant);
    }
    EXPECT_TRUE(e.ripple.harmonics.empty());
    for (const PlaneEstimate& p : e.planes)
        EXPECT_NE(p.reason.find("harmonic 4 aliases with the surface"), std::string::npos)
            << p.reason;

    // Beside planes that see the ripple, the aliased ones add nothing and
    // take nothing away.
    PlaneMaker good;
    good.ripple = aliased.ripple;
    // These planes lie at 2.5, 7.5 and 12.5 mm, between the aliased ones, and follow them in the
    // set.
    for (int k = 0; k < 3; ++k)
        set.samples.push_back(good.Make(5.0 * k + 2.5, k));
    e = EstimateRipple(set.Views(), options);
    ASSERT_TRUE(e.ok) << e.reason;
    const HarmonicEstimate& h4 = e.harmonics[3];
    ASSERT_TRUE(h4.determined);
    // Six planes went in, but just the three that can see harmonic 4 are counted.
    EXPECT_EQ(h4.planes, 3);
    EXPECT_NEAR(h4.amplitude, 0.05, 1e-6);
    EXPECT_NEAR(h4.phase, 0.3, 1e-4);
}

TEST(RippleEstimate, TooFewSamplesAreRefusedWithTheReason) {
    PlaneMaker maker;
    maker.width = 64;
    maker.height = 48;
    maker.spacing = 16;  // 12 samples a plane
    // 64 / 16 = 4 columns by 48 / 16 = 3 rows give the 12 samples.
    PlaneSet set = Planes(maker, 4);
    EstimateOptions options;
    const Estimate refused = EstimateRipple(set.Views(), options);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.reason.find("too few samples: every plane has fewer than 33"),
              std::string::npos)
        << refused.reason;
    // Unestimable gives the same sentence without an estimate being made, so a caller can ask
    // beforehand.
    EXPECT_EQ(Unestimable(set.Views(), options), refused.reason);

    // A plane that is too small beside others is left out, named.
    PlaneMaker full;
    full.noise = 0.01;
    PlaneSet mixed = Planes(full, 3);
    // The small plane goes in last, so it is planes[3] below.
    mixed.samples.push_back(set.samples[0]);
    const Estimate e = EstimateRipple(mixed.Views(), options);
    ASSERT_TRUE(e.ok) << e.reason;
    EXPECT_FALSE(e.planes[3].used);
    EXPECT_EQ(e.planes[3].reason, "too few samples (12, needs 33)");
    EXPECT_TRUE(e.planes[0].used);

    // The planes are still too small here, yet the reason names the harmonics: the bad option is
    // what gets reported.
    options.harmonics = 0;
    EXPECT_NE(Unestimable(set.Views(), options).find("harmonics"), std::string::npos);
    options.harmonics = 4;
    EXPECT_EQ(Unestimable({}, options), "no planes");
}

TEST(RippleEstimate, CorrectSamplesTakesTheRippleOutOfPlaneFiles) {
    PlaneMaker maker;
    maker.ripple.harmonics = {Harmonic::FromAmplitude(4, 0.05, 0.7)};
    std::vector<PlaneSample> samples = maker.Make(10.0, 1);
    PlaneMaker clean;
    // Same grid, height and phase formula without the ripple, and no noise on either side, so the
    // samples pair up by index.
    const std::vector<PlaneSample> truth = clean.Make(10.0, 1);
    CorrectSamples(maker.ripple, &samples);
    for (std::size_t m = 0; m < samples.size(); ++m) {
        // The tolerance grows with the phase because float spacing does: at 50 rad it is 6e-5.
        EXPECT_NEAR(samples[m].phase, truth[m].phase, 4e-5 * (1 + std::fabs(truth[m].phase) / 100));
        EXPECT_EQ(samples[m].x, truth[m].x);
        EXPECT_EQ(samples[m].height, truth[m].height);
    }
}

}  // namespace
}  // namespace ripple
