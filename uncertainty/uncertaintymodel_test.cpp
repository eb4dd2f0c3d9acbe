/*
 * Checks the uncertainty model on a synthetic rig whose phase is linear in height, so the right
 * answers follow from a few constants. Planes makes noisy samples and ExactTable the matching
 * noise-free table; the tests that need a model pass both to BuildModel, then evaluate height maps
 * with it, write and parse its text, or spoil that text. The noise is random, so fitted values are
 * compared within tolerances. The surface, noise scale and path tests need no model.
 */
#include "uncertaintymodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "heightuncertainty.h"

namespace uncertainty {
namespace {

constexpr int kWidth = 64, kHeight = 48;
constexpr double kGain = 0.25;  // rad per mm

double Base(double x, double y) { return 3.0 + 0.3 * x + 0.05 * y; }

// Planes at 0, 5, ... 35 mm of a rig whose phase is Base + kGain h, with
// normal phase noise of noise * (1 + x / kWidth) rad (more toward the right).
std::vector<std::vector<PlaneSample>> Planes(double noise, unsigned seed) {
    // The caller's seed fixes the generator, so a test sees the same noise on every run with the
    // same library.
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<PlaneSample>> planes;
    for (int k = 0; k < 8; ++k) {
        const double h = 5.0 * k;
        std::vector<PlaneSample> samples;
        for (int y = 0; y < kHeight; y += 2) {
            for (int x = 0; x < kWidth; x += 2) {
                const double phase = Base(x, y) + kGain * h + noise * (1 + double(x) / kWidth) * normal(random);
                samples.push_back(PlaneSample{float(x), float(y), float(phase), float(h)});
            }
        }
        planes.push_back(samples);
    }
    return planes;
}

// The exact table of the rig: h = (phase - Base) / kGain, with `order`
// coefficients (the higher ones 0).
coefficientfile::Table ExactTable(int order) {
    coefficientfile::Table table;
    table.header.matrixCount = order;
    table.header.width = kWidth;
    table.header.height = kHeight;
    // The order must be at least 2, because the loop below fills the second matrix whatever the
    // order is.
    table.values.assign(static_cast<std::size_t>(order) * kWidth * kHeight, 0.0f);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The matrices lie one after another, each row by row: the constant first, then the
            // factor of the phase. At pixel (0, 0) they hold -3 / 0.25 = -12 and 1 / 0.25 = 4, so
            // a phase of 4.25 gives 5 mm.
            table.values[y * kWidth + x] = float(-Base(x, y) / kGain);
            table.values[kWidth * kHeight + y * kWidth + x] = float(1.0 / kGain);
        }
    }
    return table;
}

TEST(Surface, TermsRunByDegreeWithTheXExponentFalling) {
    Surface s;
    s.coefficients = {1, 2, 3, 4, 5, 6};  // 1, x, y, x^2, xy, y^2
    // Unequal x and y expose swapped terms: with x^2 and y^2 exchanged, 16 + 54 would become 36 +
    // 24.
    EXPECT_DOUBLE_EQ(s.At(2, 3), 1 + 4 + 9 + 16 + 30 + 54);
    EXPECT_EQ(s.Degree(), 2);
    // The added coefficient is 0, so the degree has to come from the number of terms and not from
    // their values.
    s.coefficients.resize(7);  // the first term of degree 3
    EXPECT_EQ(s.Degree(), 3);
}

TEST(UncertaintyModel, SigmaInsideTheRangeIsThePhaseNoiseThroughTheSlope) {
    const double noise = 0.02;
    const auto planes = Planes(noise, 7);
    const coefficientfile::Table table = ExactTable(2);
    Model model;
    std::string error;
    ASSERT_TRUE(BuildModel(planes, table, 3, &model, &error)) << error;
    // The noise surface follows the noise's rise toward the right.
    EXPECT_NEAR(std::sqrt(model.phaseNoise.At(2, 24)), noise * (1 + 2.0 / kWidth), 0.1 * noise);
    // The surface holds a variance, hence the root. At x = 60 the noise is 0.02 * 1.9375 = 0.03875
    // rad, with 0.002 allowed either way.
    EXPECT_NEAR(std::sqrt(model.phaseNoise.At(60, 24)), noise * (1 + 60.0 / kWidth), 0.1 * noise);

    // A map at 17 mm, 45 mm (10 above the top plane) and -5 mm (5 below).
    std::vector<double> phase(kWidth * kHeight);
    float insideSigma = 0.0f;
    // 17 mm has to come first: it sets insideSigma, against which the two heights outside the
    // range are compared.
    for (double h : {17.0, 45.0, -5.0}) {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                phase[y * kWidth + x] = Base(x, y) + kGain * h;
        Inputs in;
        in.table = &table;
        in.model = &model;
        in.phase = phase.data();
        Result r;
        ASSERT_TRUE(EvaluateUncertainty(in, &r, &error)) << error;
        EXPECT_EQ(r.heights, std::size_t(kWidth * kHeight));
        // Both pixels lie in row 24, near the left and right edges, where the phase noise differs
        // most.
        const std::size_t left = 24 * kWidth + 4, right = 24 * kWidth + 60;
        // The phase noise alone, as the planes showed it.
        const double phaseOnly = std::sqrt(model.phaseNoise.At(4, 24)) / kGain;
        if (h == 17.0) {
            EXPECT_EQ(r.flagged, 0u);
            EXPECT_EQ(r.outside[left], 0.0f);
            // The calibration adds a little (surfaces of 384 samples) to the phase noise.
            EXPECT_GT(r.sigma[left], phaseOnly);
            EXPECT_LT(r.sigma[left], 1.05 * phaseOnly);
            EXPECT_NEAR(r.sigma[left], noise * (1 + 4.0 / kWidth) / kGain, 0.12 * r.sigma[left]);
            // The noise alone gives a ratio of 1.9375 / 1.0625, about 1.82; the bound of 1.6
            // leaves room for the fit's scatter.
            EXPECT_GT(r.sigma[right], 1.6 * r.sigma[left]);
            insideSigma = r.sigma[left];
        } else {
            EXPECT_EQ(r.flagged, r.heights);
            // The distance is signed and counts from the nearer end of the planes' range: 45 - 35
            // = 10 above, -5 - 0 = -5 below.
            EXPECT_NEAR(r.outside[left], h == 45.0 ? 10.0 : -5.0, 0.05);
            // Beyond the range the line through the planes extrapolates: more uncertain.
            EXPECT_GT(r.sigma[left], insideSigma);
        }
    }
}

TEST(UncertaintyModel, NoiseScaleFromTheModulation) {
    // A phase ramp whose noise is k / m, m falling toward the corners.
    const double k = 0.03;
    std::mt19937 random(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int w = 200, h = 150;
    std::vector<double> phase(w * h), modulation(w * h), mask(w * h, 1.0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // At the corner (0, 0) rho2 is (100^2 + 75^2) / 200^2 = 0.39, so m is about 0.52 and
            // the noise nearly twice that at the centre.
            const double rho2 = (std::pow(x - w / 2.0, 2) + std::pow(y - h / 2.0, 2)) / (w * w);
            const double m = 1.0 / std::pow(1 + rho2, 2);
            modulation[y * w + x] = m;
            // The x * y term makes the slope vary over the image, so the estimate has to tell a
            // changing ramp from noise.
            phase[y * w + x] = 0.3 * x + 0.001 * x * y + k / m * normal(random);
        }
    }
    EXPECT_NEAR(NoiseScale(h, w, phase.data(), modulation.data(), mask.data()), k, 0.05 * k);
    // Too few pixels: no scale.
    std::fill(mask.begin() + 100, mask.end(), 0.0);
    // The mask now keeps just the first 100 pixels, half of the top row; the result must be
    // exactly 0, not a poor estimate.
    EXPECT_EQ(NoiseScale(h, w, phase.data(), modulation.data(), mask.data()), 0.0);
}

TEST(UncertaintyModel, TextRoundTripAndTheTableItBelongsTo) {
    const auto planes = Planes(0.01, 1);
    coefficientfile::Table table = ExactTable(3);
    Model model;
    std::string error;
    ASSERT_TRUE(BuildModel(planes, table, 6, &model, &error)) << error;
    const std::string text = ModelText(model);
    Model back;
    ASSERT_TRUE(ParseModel(text, "m.unc", &back, &error)) << error;
    // Comparing the texts covers every number as it is written, without a field by field
    // comparison of the models.
    EXPECT_EQ(ModelText(back), text);
    EXPECT_EQ(Mismatch(back, table), "");
    // The value here is about -18, where a float still resolves 1e-3, so the table's content and
    // its checksum really change.
    table.values[5] += 1e-3f;
    EXPECT_NE(Mismatch(back, table).find("another table"), std::string::npos);

    // Too few planes for the table's order.
    std::vector<std::vector<PlaneSample>> two(planes.begin(), planes.begin() + 2);
    EXPECT_FALSE(BuildModel(two, table, 6, &model, &error));
    EXPECT_NE(error.find("only 2 planes"), std::string::npos);
}

TEST(UncertaintyModel, RefusedTextsNameTheLine) {
    const auto planes = Planes(0.01, 1);
    Model model;
    std::string error;
    ASSERT_TRUE(BuildModel(planes, ExactTable(2), 3, &model, &error));
    const std::string good = ModelText(model);
    // Changes the first occurrence only, which for the plane entries is the first plane's. The
    // text sought must occur in good, or replace throws std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The expected string is a part of the error message; where it starts with the path it also
    // pins the line number, such as 8 and 9 for the first plane's phase and height.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"fringecal-recordings 1\n", "m.unc:1: not an uncertainty model"},
        {replaced("fringecal-uncertainty 1", "fringecal-uncertainty 2"), "m.unc:1: version 2"},
        {good.substr(0, good.find("plane 3")), "ends before 'plane'"},
        {replaced("intp 3", "intp 0"), "m.unc:3: '0' is not a whole number"},
        {replaced("planes 8", "planes 9"), "ends before 'plane'"},
        {replaced("height 3 ", "height 4 "), "m.unc:9: 'height' announces 4 numbers but holds 3"},
        {replaced("phase 3 ", "phase 3 nan "), "m.unc:8: 'phase' announces 3 numbers but holds 4"},
        {replaced("height-noise ", "height-noise -"), "a variance is not negative"},
        {good + "plane 9 1\n", "more lines than the planes announced"},
        {replaced("table 64 48 2 ", "table 64 48 2 zz"), "8 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        Model m;
        EXPECT_FALSE(ParseModel(c.text, "m.unc", &m, &error)) << c.expected;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(UncertaintyModel, ModelPathBesideTheTable) {
    EXPECT_EQ(ModelPathOf("dir/surfaces.cof"), "dir/surfaces.unc");
    // A path shorter than the three characters to be replaced keeps its whole name and gains the
    // ending.
    EXPECT_EQ(ModelPathOf("ab"), "ab.unc");
}

}  // namespace
}  // namespace uncertainty
