// planegen's acceptance artefacts: the ball bar and the plates are what the
// model's camera sees, and the files hold them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "artefactscene.h"
#include "fringemodel.h"
#include "npy.h"
#include "testsupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// The numbers must agree with the --size and --camera-focal options passed to planegen below,
// because the written phase is compared with this model exactly.
fringemodel::Setup SmallSetup() {
    // The demo's field of view on a quarter of its pixels.
    fringemodel::Setup setup;
    setup.width = 160;
    setup.height = 120;
    setup.cameraFocal = 200;
    return setup;
}

double Norm(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

TEST(ArtefactScene, EveryPixelSeesTheBallBarsNearestSurfaceOnItsRay) {
    const fringemodel::Setup setup = SmallSetup();
    const fringemodel::FringeModel model(setup);
    artefactscene::BallBar bar;
    std::string error;
    // The numbers are the lowest and highest height, the ball diameter and the distance of the
    // centres, all in millimetres.
    ASSERT_TRUE(artefactscene::LayOutBallBar(setup, 0.0, 35.0, 20.0, 60.0, &bar, &error)) << error;
    EXPECT_NEAR(Norm(bar.centres[1][0] - bar.centres[0][0], bar.centres[1][1] - bar.centres[0][1],
                     bar.centres[1][2] - bar.centres[0][2]),
                60.0, 1e-12);
    // The range is 0 to 35, so the tops lie at 0.8 * 35 = 28 and the centres one radius of 10
    // lower, at 18.
    EXPECT_NEAR(bar.centres[0][2] + 10.0, 28.0, 1e-12);  // tops at lo + 0.8 span

    const std::vector<double> points = artefactscene::SeenPoints(model, bar);
    // Three coordinates for each pixel, row by row.
    ASSERT_EQ(points.size(), 160u * 120u * 3u);
    std::size_t onSpheres = 0, onBase = 0;
    for (int r = 0; r < setup.height; ++r) {
        for (int c = 0; c < setup.width; ++c) {
            const double* p = &points[3 * (static_cast<std::size_t>(r) * 160 + c)];
            // On the pixel's ray.
            double ray[3];
            // Recomputing x and y from the point's own height gives the same values only if the
            // point lies on this pixel's ray.
            model.WorldPoint(c, r, p[2], ray);
            ASSERT_NEAR(ray[0], p[0], 1e-9);
            ASSERT_NEAR(ray[1], p[1], 1e-9);
            // On a sphere, a stem or the base, and never inside a sphere.
            bool on = false;
            // Both centres are visited even after a match, because the check that the point is
            // outside the ball has to hold for each of them.
            for (const auto& centre : bar.centres) {
                const double d = Norm(p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]);
                ASSERT_GE(d, 10.0 - 1e-9);
                // The distance is already known to be at least the radius, so this leaves a shell
                // of 1e-9 around the surface.
                if (d < 10.0 + 1e-9) {
                    on = true;
                    ++onSpheres;
                } else if (std::fabs(std::hypot(p[0] - centre[0], p[1] - centre[1]) -
                                     bar.stemRadius) < 1e-9) {
                    on = true;  // a stem, seen beside its sphere
                }
            }
            if (!on) {
                // What belongs to neither ball nor stem must lie on the base, a plane that may
                // tilt along x and y.
                ASSERT_NEAR(p[2], bar.base + bar.slopeX * p[0] + bar.slopeY * p[1], 1e-9);
                ++onBase;
            }
        }
    }
    // Each sphere's 20 mm cover some 8 x 8 pixels of the small image.
    EXPECT_GT(onSpheres, 80u);
    // Of 160 x 120 = 19200 pixels more than three quarters must show the base, so a scene filled
    // by balls or stems fails.
    EXPECT_GT(onBase, 15000u);
}

TEST(ArtefactScene, RefusesABallBarThatDoesNotFit) {
    const fringemodel::Setup setup = SmallSetup();
    artefactscene::BallBar bar;
    std::string error;
    // Centres 15 apart would make balls of diameter 20 overlap.
    EXPECT_FALSE(artefactscene::LayOutBallBar(setup, 0.0, 35.0, 20.0, 15.0, &bar, &error));
    EXPECT_NE(error.find("must exceed"), std::string::npos) << error;
    // A range of 10 is too low for a ball of diameter 20.
    EXPECT_FALSE(artefactscene::LayOutBallBar(setup, 0.0, 10.0, 20.0, 60.0, &bar, &error));
    EXPECT_NE(error.find("height range"), std::string::npos) << error;
    // The camera sees about 400 mm across, less than the 500 between the centres.
    EXPECT_FALSE(artefactscene::LayOutBallBar(setup, 0.0, 35.0, 20.0, 500.0, &bar, &error));
    EXPECT_NE(error.find("image field"), std::string::npos) << error;
}

TEST(ArtefactScene, PlanegenWritesNothingWhenTheArtefactsDoNotFit) {
    TempDir dir;
    const ProcessResult result = testsupport::Run(
        {testsupport::BinDir() + "/planegen", "--size", "160x120", "--camera-focal", "200",
         "--out", dir.Path(), "--ballbar", dir.Path(), "--ball-distance", "10"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("--ball-distance must exceed --ball-diameter"), std::string::npos)
        << result.err;
    // The plane options are valid by themselves, so a missing plane1.txt shows that the ball bar
    // is checked before the first plane is written.
    EXPECT_FALSE(testsupport::FileExists(dir.File("plane1.txt")));
    EXPECT_FALSE(testsupport::FileExists(dir.File("ballbar_phase.npy")));
}

// A failed read is reported without ending the test; the loop below asserts the shapes before it
// indexes.
npy::Array Read(const std::string& path) {
    npy::Array a;
    std::string error;
    EXPECT_TRUE(npy::Read(path, &a, &error)) << error;
    return a;
}

// The index counts doubles, not bytes, and is not checked against the size. The copy avoids
// reading a double through a byte pointer that may not be aligned for it.
double At(const npy::Array& a, std::size_t i) {
    double v;
    std::memcpy(&v, a.data.data() + 8 * i, 8);
    return v;
}

TEST(ArtefactScene, PlanegenWritesThePhaseAndTheTruePoints) {
    TempDir dir;
    const ProcessResult result = testsupport::Run(
        {testsupport::BinDir() + "/planegen", "--size", "160x120", "--camera-focal", "200",
         "--out", dir.Path(), "--ballbar", dir.Path(), "--plate", dir.Path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fringemodel::FringeModel model(SmallSetup());
    for (const char* stem : {"ballbar", "plate1", "plate2", "plate3"}) {
        SCOPED_TRACE(stem);
        const npy::Array phase = Read(dir.File(std::string(stem) + "_phase.npy"));
        const npy::Array xyz = Read(dir.File(std::string(stem) + "_xyz.npy"));
        // Shapes are rows first, and the points add a last axis for x, y and z.
        ASSERT_EQ(phase.shape, (std::vector<std::size_t>{120, 160}));
        ASSERT_EQ(xyz.shape, (std::vector<std::size_t>{120, 160, 3}));
        // Without noise the phase is the model's at the seen point's height.
        for (std::size_t k = 0; k < 160 * 120; k += 37) {
            // k counts pixels row by row, so k % 160 is the column, k / 160 the row and 3 * k + 2
            // the place of z. For k = 197 that is column 37 of row 1.
            ASSERT_EQ(At(phase, k),
                      model.Phase(static_cast<double>(k % 160), static_cast<double>(k / 160),
                                  At(xyz, 3 * k + 2)));
        }
    }
    const std::string truth = testsupport::ReadFile(dir.File("ballbar.json"));
    // With start position 0, rfind returns 0 only if the text begins with this string.
    EXPECT_EQ(truth.rfind("{\"kind\": \"fringecal-ballbar\", \"version\": 1, \"diameter\": 20, "
                          "\"distance\": 60, \"centres\": [[",
                          0),
              0u)
        << truth;
    EXPECT_NE(testsupport::ReadFile(dir.File("plates.json")).find("\"name\": \"plate3\""),
              std::string::npos);
    // The plates rise as laid out: plate 1 along the columns only.
    const npy::Array plate1 = Read(dir.File("plate1_xyz.npy"));
    // Compares z at the two ends of the first row; the next check compares z at the two ends of
    // the first column, which must be level.
    EXPECT_LT(At(plate1, 2), At(plate1, 3 * 159 + 2));
    EXPECT_NEAR(At(plate1, 2), At(plate1, 3 * 160 * 119 + 2), 1e-9);
}

}  // namespace
