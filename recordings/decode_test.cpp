// Decoding recordings: the arctangent, the hierarchical unwrapping, validity
// and the fringe-order checks, on synthetic recordings of a known phase.
#include "decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Recordings of a smooth projector coordinate u in (0, 1) at the given counts:
// pixel = modulation * e^(i 2 pi F u) plus complex noise of sigma (per part).
struct Synthetic {
    int width;
    int height;
    std::vector<int> fringes;
    std::vector<double> u;                     // the truth
    std::vector<std::vector<float>> pixels;    // one recording a count
    std::vector<std::vector<unsigned char>> masks;

    Synthetic(int w, int h, std::vector<int> counts, double sigma, unsigned seed, double dark = 1.0)
        : width(w), height(h), fringes(std::move(counts)) {
        std::mt19937 random(seed);
        std::normal_distribution<double> normal;
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        u.resize(n);
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c)
                u[static_cast<std::size_t>(r * w + c)] = 0.1 + 0.8 * c / w + 0.01 * std::sin(r / 7.0);
        }
        for (int f : fringes) {
            std::vector<float> p(2 * n);
            for (std::size_t i = 0; i < n; ++i) {
                // The left tenth of the image is dark (modulation times dark).
                const double a = (i % static_cast<std::size_t>(w) < static_cast<std::size_t>(w / 10)) ? dark : 1.0;
                const std::complex<double> z = std::polar(a, 2 * kPi * f * u[i]);
                p[2 * i] = static_cast<float>(z.real() + sigma * normal(random));
                p[2 * i + 1] = static_cast<float>(z.imag() + sigma * normal(random));
            }
            pixels.push_back(std::move(p));
            masks.emplace_back();
        }
    }

    std::vector<recordings::ComplexImage> Images() const {
        std::vector<recordings::ComplexImage> images;
        for (std::size_t j = 0; j < pixels.size(); ++j)
            images.push_back({pixels[j].data(), masks[j].empty() ? nullptr : masks[j].data()});
        return images;
    }

    double Truth(std::size_t i) const { return 2 * kPi * fringes.back() * u[i]; }

    recordings::PhaseMap Decode(const recordings::DecodeOptions& options = {}) const {
        recordings::PhaseMap map;
        std::string error;
        EXPECT_TRUE(recordings::DecodePhase(width, height, Images(), fringes, options, &map, &error)) << error;
        return map;
    }
};

TEST(Atan2, IsWithinItsDocumentedErrorEverywhere) {
    double worst = 0;
    for (int k = -200000; k <= 200000; ++k) {
        const double angle = kPi * k / 200000.0;
        for (double radius : {1e-30, 1e-3, 1.0, 3e4, 1e30}) {
            const float x = static_cast<float>(radius * std::cos(angle));
            const float y = static_cast<float>(radius * std::sin(angle));
            double d = recordings::Atan2(y, x) - std::atan2(static_cast<double>(y), static_cast<double>(x));
            if (d > kPi)
                d -= 2 * kPi;
            if (d < -kPi)
                d += 2 * kPi;
            worst = std::max(worst, std::fabs(d));
        }
    }
    EXPECT_LT(worst, 6e-7);
    EXPECT_EQ(recordings::Atan2(0.0f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(recordings::Atan2(0.0f, -1.0f), static_cast<float>(kPi));
    EXPECT_FLOAT_EQ(recordings::Atan2(-0.0f, -1.0f), static_cast<float>(kPi));  // (-pi, pi]
    EXPECT_FLOAT_EQ(recordings::Atan2(-1.0f, 0.0f), static_cast<float>(-kPi / 2));
    float phase[2];
    const float pixels[4] = {0.0f, 2.0f, -1.0f, -1.0f};
    recordings::WrappedPhases(pixels, 2, phase);
    EXPECT_FLOAT_EQ(phase[0], static_cast<float>(kPi / 2));
    EXPECT_FLOAT_EQ(phase[1], static_cast<float>(-3 * kPi / 4));
}

TEST(Decode, UnwrapsTheFinestCountFromTheCoarsest) {
    const Synthetic s(400, 40, {1, 8, 64}, 0.0, 1);
    const recordings::PhaseMap map = s.Decode();
    EXPECT_EQ(map.report.valid, map.report.pixels);
    double worst = 0;
    for (std::size_t i = 0; i < s.u.size(); ++i)
        worst = std::max(worst, std::fabs(map.phase[i] - s.Truth(i)));
    EXPECT_LT(worst, 2e-4);  // float rounding of phases up to 2 pi 64
    EXPECT_EQ(map.report.repaired, 0u);
    EXPECT_EQ(map.report.refused, 0u);
    // Counts that are not multiples of each other unwrap as well.
    const Synthetic t(400, 40, {1, 6, 20}, 0.0, 1);
    const recordings::PhaseMap other = t.Decode();
    EXPECT_EQ(other.report.valid, other.report.pixels);
    for (std::size_t i = 0; i < t.u.size(); ++i)
        ASSERT_NEAR(other.phase[i], t.Truth(i), 1e-4) << i;
}

TEST(Decode, MasksAndLowModulationMakePixelsInvalid) {
    // The left tenth is nearly dark: below a quarter of the median modulation.
    Synthetic s(100, 20, {1, 8}, 0.001, 2, 0.05);
    s.masks[1].assign(s.u.size(), 1);
    s.masks[1][15 * 100 + 50] = 0;
    const recordings::PhaseMap map = s.Decode();
    ASSERT_EQ(map.report.thresholds.size(), 2u);
    EXPECT_NEAR(map.report.thresholds[0], 0.25, 0.01);
    EXPECT_EQ(map.report.masked, 1u);
    EXPECT_EQ(map.report.weak, 10u * 20u);
    EXPECT_TRUE(std::isnan(map.phase[15 * 100 + 50]));
    EXPECT_TRUE(std::isnan(map.phase[5 * 100 + 3]));
    EXPECT_FALSE(std::isnan(map.phase[5 * 100 + 30]));
    EXPECT_EQ(map.report.valid, map.report.pixels - 201);
    // An explicit least modulation applies to every recording.
    recordings::DecodeOptions options;
    options.minModulation = 0.01;
    const recordings::PhaseMap low = s.Decode(options);
    EXPECT_EQ(low.report.weak, 0u);
    EXPECT_EQ(low.report.thresholds, (std::vector<double>{0.01, 0.01}));
    // Non-finite pixels are never valid.
    s.pixels[0][2 * 77] = NAN;
    s.pixels[1][2 * 78] = INFINITY;
    const recordings::PhaseMap bad = s.Decode(options);
    EXPECT_TRUE(std::isnan(bad.phase[77]));
    EXPECT_TRUE(std::isnan(bad.phase[78]));
}

TEST(Decode, RefusesCountsThatCannotBeUnwrapped) {
    const Synthetic s(10, 10, {2, 8}, 0.0, 3);
    recordings::PhaseMap map;
    std::string error;
    EXPECT_FALSE(recordings::DecodePhase(10, 10, s.Images(), s.fringes, {}, &map, &error));
    EXPECT_EQ(error,
              "the coarsest fringe count is 2, but it must be 1 (a single fringe across the projector), "
              "whose phase needs no unwrapping");
    EXPECT_EQ(recordings::FringeCountProblem({1, 8, 8}),
              "the fringe counts must rise from the coarsest to the finest (at most 1000000), but 8 follows 8");
    EXPECT_EQ(recordings::FringeCountProblem({}), "no recording");
    EXPECT_FALSE(recordings::DecodePhase(10, 10, s.Images(), {1}, {}, &map, &error));
    EXPECT_EQ(error, "2 recordings for 1 fringe counts");
}

// A pixel whose coarse phase is off by a whole fringe of the next count gets a
// wrong order from the formula; its neighbours repair it.
TEST(Decode, RepairsAnIsolatedWrongOrder) {
    Synthetic s(400, 30, {1, 8, 64}, 0.0, 4);
    const std::size_t p = 12 * 400 + 131;
    const std::complex<float> z(s.pixels[0][2 * p], s.pixels[0][2 * p + 1]);
    const std::complex<float> turned = z * std::polar(1.0f, static_cast<float>(2 * kPi / 8 * 0.9));
    s.pixels[0][2 * p] = turned.real();
    s.pixels[0][2 * p + 1] = turned.imag();
    recordings::DecodeOptions plain;
    plain.checkOrders = false;
    EXPECT_GT(std::fabs(s.Decode(plain).phase[p] - s.Truth(p)), 6.0);
    const recordings::PhaseMap map = s.Decode();
    EXPECT_NEAR(map.phase[p], s.Truth(p), 1e-3);
    EXPECT_EQ(map.report.repaired, 1u);
    EXPECT_EQ(map.report.refused, 0u);
}

// At a phase noise of about 0.1 rad at every count the formula puts a few
// pixels in ten thousand a fringe off; after the checks none is, and nearly
// every pixel keeps its phase.
TEST(Decode, LeavesNoWrongOrderAtHighNoise) {
    for (unsigned seed : {11u, 12u, 13u}) {
        const Synthetic s(500, 400, {1, 8, 64}, 0.1, seed);
        recordings::DecodeOptions plain;
        plain.checkOrders = false;
        const auto wrongOrders = [&](const recordings::PhaseMap& map) {
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < s.u.size(); ++i)
                wrong += std::isfinite(map.phase[i]) && std::fabs(map.phase[i] - s.Truth(i)) > kPi ? 1 : 0;
            return wrong;
        };
        const recordings::PhaseMap before = s.Decode(plain);
        const recordings::PhaseMap after = s.Decode();
        EXPECT_GT(wrongOrders(before), 10u) << seed;
        EXPECT_EQ(wrongOrders(after), 0u) << seed;
        EXPECT_GE(after.report.valid, 0.995 * static_cast<double>(after.report.pixels)) << seed;
        EXPECT_GT(after.report.repaired, 0u);
    }
}

// A heterodyne set: counts 49, 56, 64, whose beats 7 and 8 beat to a single
// fringe, decode to the finest count's phase.
TEST(Decode, UnwrapsAHeterodyneSetThroughItsBeats) {
    std::vector<int> sequence;
    EXPECT_EQ(recordings::HeterodyneSequence({49, 56, 64}, &sequence), "");
    EXPECT_EQ(sequence, (std::vector<int>{1, 8, 64}));
    EXPECT_EQ(recordings::HeterodyneSequence({63, 64}, &sequence), "");
    EXPECT_EQ(sequence, (std::vector<int>{1, 64}));
    EXPECT_EQ(recordings::HeterodyneSequence({40, 56, 64}, &sequence),
              "the beats of the fringe counts must rise as the counts do, but 8 follows 16");
    EXPECT_EQ(recordings::HeterodyneSequence({48, 56, 65}, &sequence), "");
    EXPECT_EQ(sequence, (std::vector<int>{1, 9, 65}));
    EXPECT_EQ(recordings::HeterodyneSequence({50, 56, 64}, &sequence),
              "the beats of the fringe counts end in 2 fringes, but a heterodyne set's must end in a single fringe");
    recordings::DecodeOptions heterodyne;
    heterodyne.heterodyne = true;
    for (double noise : {0.0, 0.005}) {
        const Synthetic s(400, 40, {49, 56, 64}, noise, 7);
        const recordings::PhaseMap map = s.Decode(heterodyne);
        EXPECT_EQ(map.report.valid, map.report.pixels) << noise;
        ASSERT_EQ(map.report.thresholds.size(), 3u);
        double worst = 0;
        for (std::size_t i = 0; i < s.u.size(); ++i)
            worst = std::max(worst, std::fabs(map.phase[i] - s.Truth(i)));
        EXPECT_LT(worst, noise == 0 ? 2e-3 : 0.1) << noise;
    }
    // Not a plain set.
    const Synthetic s(40, 10, {49, 56, 64}, 0.0, 7);
    recordings::PhaseMap map;
    std::string error;
    EXPECT_FALSE(recordings::DecodePhase(40, 10, s.Images(), s.fringes, {}, &map, &error));
    EXPECT_EQ(error.rfind("the coarsest fringe count is 49", 0), 0u) << error;
}

}  // namespace
