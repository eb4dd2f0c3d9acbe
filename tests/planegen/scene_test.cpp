// planegen's test scene, and a calibration of the same setup applied to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fringemodel.h"
#include "testsupport.h"
#include "usecalrun.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// The demo's field of view on a quarter of its pixels: 160 x 120 pixels with a
// quarter of the focal length see the same 400 x 300 mm.
const std::vector<std::string> kSetup = {"--size", "160x120",   "--camera-focal",
                                         "200",    "--spacing", "4"};

ProcessResult Planegen(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {testsupport::BinDir() + "/planegen"};
    argv.insert(argv.end(), options.begin(), options.end());
    return testsupport::Run(argv);
}

std::vector<std::string> With(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

fringemodel::Setup SmallSetup() {
    fringemodel::Setup setup;
    setup.width = 160;
    setup.height = 120;
    setup.cameraFocal = 200;
    return setup;
}

TEST(Scene, LiesInsideThePlanesHeightRangeAndIsWhatTheModelSees) {
    struct Case {
        const char* name;
        std::vector<std::string> heights;  // planegen options
        double lo, hi;
    };
    const Case cases[] = {
        {"default planes", {}, 0.0, 35.0},
        {"heights given out of order", {"--heights", "10,30,20,12"}, 10.0, 30.0},
    };
    const fringemodel::FringeModel model(SmallSetup());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ProcessResult result =
            Planegen(With(With(kSetup, c.heights), {"--out", dir.Path(), "--scene", dir.Path()}));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("scene_height.npy"), std::string::npos) << result.out;

        const usecaltest::Map height = usecaltest::ReadMap(dir.File("scene_height.npy"));
        const usecaltest::Map phase = usecaltest::ReadMap(dir.File("scene_phase.npy"));
        ASSERT_EQ(height.rows, 120u);
        ASSERT_EQ(height.columns, 160u);
        ASSERT_EQ(phase.rows, 120u);
        ASSERT_EQ(phase.columns, 160u);
        double lowest = HUGE_VAL, highest = -HUGE_VAL;
        for (double h : height.values) {
            ASSERT_TRUE(std::isfinite(h));
            lowest = std::min(lowest, h);
            highest = std::max(highest, h);
        }
        EXPECT_GE(lowest, c.lo);
        EXPECT_LE(highest, c.hi);
        // An object, not a plane: the dome rises over most of the range.
        EXPECT_GT(highest - lowest, 0.5 * (c.hi - c.lo));
        // The top is under the image centre, the base lowest at the left.
        EXPECT_EQ(height.At(60, 80), highest);
        EXPECT_LT(height.At(60, 0), height.At(60, 159));

        // Without noise each pixel's phase is the model's phase of the point
        // that the pixel sees.
        for (std::size_t r = 0; r < height.rows; ++r) {
            for (std::size_t col = 0; col < height.columns; ++col) {
                ASSERT_EQ(phase.At(r, col), model.Phase(static_cast<double>(col),
                                                        static_cast<double>(r), height.At(r, col)))
                    << "pixel (" << col << ", " << r << ")";
            }
        }
    }
}

TEST(Scene, NeedsPlanesAtTwoHeights) {
    TempDir dir;
    const ProcessResult result =
        Planegen(With(kSetup, {"--planes", "1", "--out", dir.Path(), "--scene", dir.Path()}));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("--scene needs planes at two or more different heights"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(testsupport::FileExists(dir.File("plane1.txt")));
    EXPECT_FALSE(testsupport::FileExists(dir.File("scene_height.npy")));
}

// Calibrates from the planes in folder (order 3, 21 surface terms) and applies
// the coefficients to the scene there; returns coftool's rms error in mm.
double SceneError(const std::string& folder) {
    const ProcessResult calibration =
        testsupport::Run({testsupport::BinDir() + "/mexrun", "Mirelund", "--str", folder + "/s.cof",
                          "160", "120", "8", "3", "21"},
                         [&] {
                             testsupport::ProcessOptions options;
                             options.workingDirectory = folder;
                             return options;
                         }());
    EXPECT_EQ(calibration.exitCode, 0) << calibration.err;
    const ProcessResult apply = testsupport::Run(
        {testsupport::BinDir() + "/coftool", "apply", folder + "/s.cof",
         folder + "/scene_phase.npy", folder + "/h.npy", "--truth", folder + "/scene_height.npy"});
    EXPECT_EQ(apply.exitCode, 0) << apply.err;
    std::istringstream lines(apply.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 9, "rms error") == 0)
            return std::strtod(line.c_str() + 9, nullptr);
    }
    ADD_FAILURE() << "no rms error in: " << apply.out;
    return HUGE_VAL;
}

TEST(Scene, ACalibrationOfTheSameSetupMeasuresItToTheNoiseLevel) {
#if defined(USECAL_WITHOUT_COFTOOL)
    GTEST_SKIP() << "coftool, which applies the calibration, is not part of this build";
#endif
    // Without noise what is left is the calibration's own model error: a
    // polynomial of degree 2 in the phase for the setup's rational relation,
    // over phase surfaces of 21 terms.  On this setup it is about 4 um; a
    // hundredth of a millimetre is a quarter of a per mille of the range.
    TempDir exact;
    ASSERT_EQ(Planegen(With(kSetup, {"--out", exact.Path(), "--scene", exact.Path()})).exitCode, 0);
    const double modelError = SceneError(exact.Path());
    EXPECT_LT(modelError, 0.01);

    // With phase noise of sigma rad on the planes and the scene, the scene's
    // own noise dominates: a pixel's height error is sigma / |dphase/dz| there
    // (the surface fits average the planes' noise over 1200 samples each, which
    // adds under 1 % in quadrature).  Over 19200 pixels the rms of the noise
    // part is within 1 % of its expectation; the bounds leave 15 % either way.
    const double sigma = 0.02;
    TempDir noisy;
    ASSERT_EQ(Planegen(With(kSetup, {"--phase-noise", "0.02", "--seed", "7", "--out", noisy.Path(),
                                     "--scene", noisy.Path()}))
                  .exitCode,
              0);
    const usecaltest::Map height = usecaltest::ReadMap(noisy.File("scene_height.npy"));
    ASSERT_EQ(height.values.size(), 160u * 120u);
    const fringemodel::FringeModel model(SmallSetup());
    double expected = 0;
    for (std::size_t r = 0; r < height.rows; ++r) {
        for (std::size_t c = 0; c < height.columns; ++c) {
            const double z = height.At(r, c);
            const double x = static_cast<double>(c), y = static_cast<double>(r);
            const double slope = (model.Phase(x, y, z + 1e-3) - model.Phase(x, y, z - 1e-3)) / 2e-3;
            expected += (sigma / slope) * (sigma / slope);
        }
    }
    expected = std::sqrt(expected / static_cast<double>(height.values.size()));
    const double error = SceneError(noisy.Path());
    EXPECT_GT(error, 0.85 * expected) << "expected about " << expected << " mm";
    EXPECT_LT(error, 1.15 * expected + modelError) << "expected about " << expected << " mm";
}

}  // namespace
