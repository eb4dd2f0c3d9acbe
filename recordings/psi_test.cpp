// Phase-shifted patterns and the recording made from the camera's images.
#include "psi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decode.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Recomputes the formula in double precision and allows half a grey level, the most that rounding
// to a byte can move a value.
TEST(FringePattern, FollowsTheDocumentedConvention) {
    const int width = 40, height = 3, fringes = 2, steps = 4;
    for (int k = 0; k < steps; ++k) {
        const std::vector<unsigned char> p = recordings::FringePattern(width, height, fringes, steps, k);
        ASSERT_EQ(p.size(), 120u);
        for (int u = 0; u < width; ++u) {
            const double expected = 127.5 + 127 * std::cos(2 * kPi * fringes * u / width + 2 * kPi * k / steps);
            EXPECT_LE(std::fabs(p[static_cast<std::size_t>(u)] - expected), 0.5) << k << " " << u;
            // Row 2 must repeat row 0, column by column.
            EXPECT_EQ(p[static_cast<std::size_t>(2 * width + u)], p[static_cast<std::size_t>(u)]);
        }
    }
    // Column 0 of pattern 0 is the brightest: 127.5 + 127 rounds to 255.
    EXPECT_EQ(recordings::FringePattern(8, 1, 1, 3, 0)[0], 255);
}

// Builds images from a known amplitude and phase at each pixel, so that the recording can be
// compared with the numbers it came from.
TEST(PhaseShift, GivesModulationTimesThePhaseAndMasksSaturation) {
    const int width = 50, height = 20;
    const std::size_t n = static_cast<std::size_t>(width * height);
    for (int steps : {3, 4, 7}) {
        std::vector<std::vector<float>> images(static_cast<std::size_t>(steps), std::vector<float>(n));
        std::vector<double> phase(n), amplitude(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Runs from -3.0 in column 0 to 15.13 in column 49, more than two turns, so the
            // wrapped result is tested in every quadrant.
            phase[i] = 0.37 * static_cast<double>(i % 50) - 3.0;
            amplitude[i] = 1000 + 10.0 * static_cast<double>(i / 50);
            for (int k = 0; k < steps; ++k) {
                images[static_cast<std::size_t>(k)][i] =
                    static_cast<float>(30000 + amplitude[i] * std::cos(phase[i] + 2 * kPi * k / steps));
            }
        }
        // A highlight: saturated in one image; and a dark pixel.
        images[1][5 * 50 + 7] = 65535;
        // The same value in every image is pure background: its sum cancels to about 0, far under
        // the threshold.
        for (auto& image : images)
            image[9 * 50 + 9] = 30000;
        std::vector<const float*> views;
        for (const auto& image : images)
            views.push_back(image.data());
        recordings::Recording r;
        recordings::PhaseShiftReport report;
        std::string error;
        ASSERT_TRUE(recordings::PhaseShift(width, height, views, 65535, 0, &r, &report, &error)) << error;
        EXPECT_EQ(report.saturated, 1u);
        EXPECT_EQ(report.weak, 1u);
        // The rows have amplitudes 1000, 1010 ... 1190, so the median lies between 1090 and 1100
        // and a quarter of it between 272.5 and 275.
        EXPECT_NEAR(report.threshold, 0.25 * 1095, 3);
        EXPECT_EQ(r.mask[5 * 50 + 7], 0);
        EXPECT_EQ(r.mask[9 * 50 + 9], 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (i == 5 * 50 + 7 || i == 9 * 50 + 9)
                continue;
            ASSERT_EQ(r.mask[i], 1) << i;
            const double re = r.pixels[2 * i], im = r.pixels[2 * i + 1];
            ASSERT_NEAR(std::hypot(re, im), amplitude[i], 0.05) << steps << " " << i;
            // The remainder brings the difference into -pi ... pi, so whole turns between the
            // wrapped result and the unwrapped input do not count.
            ASSERT_NEAR(std::remainder(std::atan2(im, re) - phase[i], 2 * kPi), 0.0, 1e-4) << steps << " " << i;
        }
    }
    recordings::Recording r;
    recordings::PhaseShiftReport report;
    std::string error;
    const std::vector<float> one(4, 0.0f);
    // The number of images is checked first, so the pixel values play no part here.
    EXPECT_FALSE(recordings::PhaseShift(2, 2, {one.data(), one.data()}, 255, 0, &r, &report, &error));
    EXPECT_EQ(error, "phase shifting needs at least 3 images, not 2");
}

}  // namespace
