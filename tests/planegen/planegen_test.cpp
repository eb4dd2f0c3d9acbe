// The simulated fringe-projection setup, the planegen tool, and a calibration
// of its planes that recovers heights between them.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fringemodel.h"
#include "mirelundrun.h"
#include "testsupport.h"

namespace {

using fringemodel::FringeModel;

using testsupport::ReadFile;
using testsupport::Run;
using testsupport::TempDir;

// One sample of a plane file: pixel column, pixel row, phase in radians and height in millimetres,
// in the order in which they stand on a line.
struct Line {
    double x, y, phase, height;
};

// Reading stops at the first sample that is not four numbers, so a damaged file shows up as too
// few lines. That is why the tests check the count before they use the values.
std::vector<Line> ReadLines(const std::string& path) {
    std::vector<Line> lines;
    std::istringstream in(ReadFile(path));
    Line l;
    while (in >> l.x >> l.y >> l.phase >> l.height)
        lines.push_back(l);
    return lines;
}

// The exit status is left to the caller, since some tests expect a refusal.
testsupport::ProcessResult Planegen(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::BinDir() + "/planegen"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

TEST(FringeModel, PhaseOnTheCrossingOfTheAxesIsTheOffset) {
    fringemodel::Setup setup;
    // An offset other than zero shows that the model adds it, which a phase of 0 at the origin
    // could not.
    setup.phaseOffset = 5.0;
    const FringeModel model(setup);
    // The centre pixel looks at the origin, where the projector's axis meets it.
    EXPECT_NEAR(model.Phase(319.5, 239.5, 0.0), 5.0, 1e-12);
    double point[3];
    model.WorldPoint(319.5, 239.5, 0.0, point);
    EXPECT_EQ(point[0], 0.0);
    EXPECT_EQ(point[1], 0.0);
    // A higher point on the same camera ray moves toward the camera.
    model.WorldPoint(0.0, 0.0, 100.0, point);
    double ground[3];
    model.WorldPoint(0.0, 0.0, 0.0, ground);
    // Along a ray x and y shrink linearly with height. A factor of 0.8 at 100 mm means that they
    // reach zero at 500 mm, the height of the camera.
    EXPECT_NEAR(point[0], ground[0] * 0.8, 1e-9);
    EXPECT_NEAR(point[1], ground[1] * 0.8, 1e-9);
    EXPECT_EQ(point[2], 100.0);
}

TEST(FringeModel, PhaseIsASmoothNonlinearFunctionOfHeightThatVariesAcrossTheImage) {
    const FringeModel model{fringemodel::Setup{}};
    // Four corners and the centre. The first two are the ends of the top row, which the last check
    // compares by index.
    const double pixels[][2] = {{0, 0}, {639, 0}, {319.5, 239.5}, {0, 479}, {639, 479}};
    std::vector<double> sensitivities;
    for (const auto& p : pixels) {
        SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
        // Strictly monotone over the working range...
        double previous = model.Phase(p[0], p[1], 0.0);
        for (double h = 1.0; h <= 40.0; h += 1.0) {
            const double phase = model.Phase(p[0], p[1], h);
            // Phase falls as height grows. Equal neighbours would fail too, as one phase would
            // then stand for two heights.
            EXPECT_LT(phase, previous);
            previous = phase;
        }
        // ...and curved: the second difference is far from rounding noise.
        const double a = model.Phase(p[0], p[1], 0.0);
        const double b = model.Phase(p[0], p[1], 20.0);
        const double c = model.Phase(p[0], p[1], 40.0);
        // a - 2b + c is zero for a straight line, so the bound demands a bend of at least a
        // thousandth of the whole change.
        EXPECT_GT(std::fabs(a - 2 * b + c), 1e-3 * std::fabs(a - c));
        // Phase falls with height, so a - c is positive and this is the mean fall per millimetre
        // over 40 mm.
        sensitivities.push_back((a - c) / 40.0);
    }
    // Radians per millimetre differ between the image's corners.
    EXPECT_GT(std::fabs(sensitivities[0] / sensitivities[1] - 1.0), 0.05);
}

TEST(Planegen, WritesOneFileAPlaneOnTheSampleGrid) {
    TempDir dir;
    const auto result = Planegen({"--size", "64x48", "--planes", "3", "--spacing", "16", "--step",
                                  "7.5", "--phase-offset", "2", "--out", dir.Path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("plane3.txt"), std::string::npos);
    fringemodel::Setup setup;
    setup.width = 64;
    setup.height = 48;
    // No focal length is passed to planegen here, so the model has to repeat its choice: the
    // diagonals are 80 and 800 pixels, which scales 800 px down to 80.
    setup.cameraFocal = 80.0;  // the image diagonal: the field of 640 x 480 at 800 px
    setup.phaseOffset = 2.0;
    const FringeModel model(setup);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const std::string text = ReadFile(dir.File("plane" + std::to_string(k) + ".txt"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');  // the last sample counts
        const std::vector<Line> lines = ReadLines(dir.File("plane" + std::to_string(k) + ".txt"));
        ASSERT_EQ(lines.size(), 12u);  // columns 0, 16, 32, 48 by rows 0, 16, 32
        for (size_t i = 0; i < lines.size(); ++i) {
            // Samples run along the columns first, four to a row: number 6 has column 16 * 2 = 32
            // and row 16 * 1 = 16.
            EXPECT_EQ(lines[i].x, 16.0 * (i % 4));
            EXPECT_EQ(lines[i].y, 16.0 * (i / 4));
            // The first plane lies at 0 and each further one a step higher: 0, 7.5 and 15.
            EXPECT_EQ(lines[i].height, 7.5 * (k - 1));
            const double phase = model.Phase(lines[i].x, lines[i].y, lines[i].height);
            // The phase went through decimal text, so the tolerance grows with its size and stays
            // at 1e-8 for values below 1.
            EXPECT_NEAR(lines[i].phase, phase, 1e-8 * std::fmax(1.0, std::fabs(phase)));
        }
    }
    EXPECT_FALSE(testsupport::FileExists(dir.File("plane4.txt")));
}

TEST(Planegen, NoiseIsSeededAndHasTheGivenSpread) {
    TempDir dir;
    // One plane at 10 mm with a sample on every pixel, which gives the statistics 64 * 48 = 3072
    // values.
    const std::vector<std::string> common = {"--size",         "64x48", "--planes",      "1",
                                             "--spacing",      "1",     "--phase-noise", "0.05",
                                             "--height-noise", "0.2",   "--heights",     "10"};
    // Runs planegen with the common options and the given seed into a folder of its own, and
    // returns the text of its plane. The status check is non-fatal because a fatal one cannot be
    // used in a function that returns a value.
    auto with = [&](const std::string& seed, const std::string& folder) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--seed", seed, "--out", dir.File(folder)});
        std::filesystem::create_directory(dir.File(folder));
        const auto result = Planegen(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return ReadFile(dir.File(folder + "/plane1.txt"));
    };
    const std::string a = with("11", "a");
    // The same seed must repeat the file byte for byte, and another seed must change it.
    EXPECT_EQ(a, with("11", "b"));
    EXPECT_NE(a, with("12", "c"));

    fringemodel::Setup setup;
    setup.width = 64;
    setup.height = 48;
    setup.cameraFocal = 80.0;  // the image diagonal
    const FringeModel model(setup);
    const std::vector<Line> lines = ReadLines(dir.File("a/plane1.txt"));
    ASSERT_EQ(lines.size(), 64u * 48u);
    double phaseSum = 0, phaseSquares = 0, heightSum = 0, heightSquares = 0;
    for (const Line& l : lines) {
        // The model is evaluated at the nominal 10 mm and not at the noisy l.height; otherwise the
        // height noise would enter the phase difference.
        const double dp = l.phase - model.Phase(l.x, l.y, 10.0);
        const double dh = l.height - 10.0;
        phaseSum += dp;
        phaseSquares += dp * dp;
        heightSum += dh;
        heightSquares += dh * dh;
    }
    const double n = static_cast<double>(lines.size());
    // The mean of 3072 values scatters by about 0.05 / 55 = 0.0009 rad, and for the heights by 0.2
    // / 55 = 0.0036 mm, so both bounds for the means lie more than five times further out.
    EXPECT_NEAR(phaseSum / n, 0.0, 0.005);
    EXPECT_NEAR(std::sqrt(phaseSquares / n), 0.05, 0.005);
    EXPECT_NEAR(heightSum / n, 0.0, 0.02);
    EXPECT_NEAR(std::sqrt(heightSquares / n), 0.2, 0.02);
}

// The ripple is A sin(K w + P) of the true phase w, in the planes and the
// scene alike.
TEST(Planegen, AddsTheRippleLockedToTheFringe) {
    TempDir dir;
    // Each ripple is given as K:A:P, separated by commas, so the first one adds 0.05 * sin(4w +
    // 0.5).
    const auto result = Planegen({"--size", "64x48", "--planes", "2", "--spacing", "4",
                                  "--ripple", "4:0.05:0.5,3:0.03:-1", "--out", dir.Path(),
                                  "--scene", dir.Path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    fringemodel::Setup setup;
    setup.width = 64;
    setup.height = 48;
    setup.cameraFocal = 80.0;  // the image diagonal
    const FringeModel model(setup);
    const std::vector<Line> lines = ReadLines(dir.File("plane2.txt"));
    ASSERT_EQ(lines.size(), 16u * 12u);
    double largest = 0.0;
    for (const Line& l : lines) {
        // The second plane lies at 5 mm, one default step above the first.
        const double t = model.Phase(l.x, l.y, 5.0);
        const double want = 0.05 * std::sin(4 * t + 0.5) + 0.03 * std::sin(3 * t - 1);
        EXPECT_NEAR(l.phase - t, want, 2e-6 * (1 + std::fabs(t))) << l.x << " " << l.y;
        largest = std::max(largest, std::fabs(l.phase - t));
    }
    // The larger ripple alone reaches 0.05 and both together at most 0.08, so exceeding 0.06 needs
    // both of them.
    EXPECT_GT(largest, 0.06);
    // The scene's phase carries the same ripple: its heights' model phase
    // plus the ripple, exactly (no noise).
    const std::string phase = ReadFile(dir.File("scene_phase.npy"));
    const std::string height = ReadFile(dir.File("scene_height.npy"));
    ASSERT_GT(phase.size(), 64u * 48u * 8u);
    // The values are the last 64 * 48 * 8 bytes, so whatever precedes them is the header. The same
    // offset serves the height file, which holds a map of the same shape and type.
    const std::size_t header = phase.size() - 64u * 48u * 8u;
    for (std::size_t i = 0; i < 64u * 48u; i += 97) {
        double p = 0, h = 0;
        std::memcpy(&p, phase.data() + header + 8 * i, 8);
        std::memcpy(&h, height.data() + header + 8 * i, 8);
        const double t = model.Phase(static_cast<double>(i % 64), static_cast<double>(i / 64), h);
        // The arrays keep full doubles, which allows a far tighter bound than the text of the
        // plane files.
        EXPECT_NEAR(p, t + 0.05 * std::sin(4 * t + 0.5) + 0.03 * std::sin(3 * t - 1), 1e-12);
    }
}

TEST(Planegen, RefusesBadOptionsAndDescribesItsModel) {
    // Each entry breaks one rule. Among the less obvious, "2" planes contradict three heights, 600
    // mm lies above the camera at 500 mm, and a ripple of 4:0.3 has a slope of up to 4 * 0.3 = 1.2
    // against the phase's own 1.
    const std::vector<std::vector<std::string>> bad = {
        {"--size", "64"},
        {"--size", "0x5"},
        {"--planes", "0"},
        {"--heights", "1,x"},
        {"--planes", "2", "--heights", "1,2,3"},
        {"--spacing", "0"},
        {"--phase-noise", "-1"},
        {"--frobnicate", "1"},
        {"--heights", "600"},
        {"--ripple", "4:0.05"},
        {"--ripple", "0:0.05:0"},
        {"--ripple", "4:0.3:0"},  // falls faster than the phase rises
        {"--out"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        std::vector<std::string> withOut = args;
        // A lone "--out" must stay the last word to lack its value; with more options added, the
        // next word would be taken for it.
        if (args.size() > 1)
            withOut.insert(withOut.end(), {"--out", dir.Path()});
        const auto result = Planegen(withOut);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("planegen: "), std::string::npos);
        // Refusal has to come before any output, so the folder stays empty.
        EXPECT_TRUE(mirelundtest::FolderNames(dir.Path()).empty());
    }
    const auto help = Planegen({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"usage: planegen", "Model:", "camera:", "projector:", "phase:",
                             "cross on the reference plane", "nonlinear"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

// The phase range that planegen reports: "... phases LO to HI rad".
std::pair<double, double> PhaseRange(const std::string& report) {
    // If the report lacks the text or the numbers do not parse, NAN remains and the comparisons in
    // the test below fail.
    double lo = NAN, hi = NAN;
    const std::size_t at = report.find("phases ");
    if (at != std::string::npos)
        std::sscanf(report.c_str() + at, "phases %lf to %lf rad", &lo, &hi);
    return {lo, hi};
}

TEST(Planegen, AnotherSizeSeesTheSameFieldUnlessTheFocalLengthIsGiven) {
    TempDir dir;
    // Samples up to the last column and row of every size: a spacing that
    // divides both sides less one.
    auto run = [&](std::vector<std::string> args, const char* spacing = "479") {
        // All runs share one folder and replace each other's planes, which is harmless because
        // only the printed report is used.
        args.insert(args.end(), {"--planes", "2", "--spacing", spacing, "--out", dir.Path()});
        return Planegen(args);
    };
    // The last column is 639 and the last row 479. These have no common divisor but 1, so only a
    // spacing of 1 samples both.
    const auto base = run({"--size", "640x480"}, "1");
    ASSERT_EQ(base.exitCode, 0) << base.err;
    EXPECT_EQ(base.err, "");
    const auto [lo, hi] = PhaseRange(base.out);
    ASSERT_TRUE(std::isfinite(lo) && std::isfinite(hi)) << base.out;
    // Larger and smaller sensors, other aspect ratios: the same scene, so
    // about the same phases, and no warning.
    const std::pair<const char*, const char*> sizes[] = {
        {"1281x961", "64"}, {"97x73", "8"}, {"2449x2049", "16"}, {"2561x2049", "32"}};
    // The spacings reach the far corner: for 1281x961, 1280 / 64 = 20 and 960 / 64 = 15, both
    // whole.
    for (const auto& [size, spacing] : sizes) {
        SCOPED_TRACE(size);
        const auto r = run({"--size", size}, spacing);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto [l, h] = PhaseRange(r.out);
        // The aspect ratio moves the corners of the field a little, so each end of the range may
        // shift by 12 % of its width.
        EXPECT_NEAR(l, lo, 0.12 * (hi - lo));
        EXPECT_NEAR(h, hi, 0.12 * (hi - lo));
    }
    // A focal length given is kept: 800 px on 2448 x 2048 pixels is a wide
    // field, which is named in a warning.
    const auto wide = run({"--size", "2448x2048", "--camera-focal", "800"}, "64");
    ASSERT_EQ(wide.exitCode, 0) << wide.err;
    // The half diagonal is about 1596 pixels, and 2 * atan(1596 / 800) is about 127 degrees.
    EXPECT_NE(wide.err.find("warning: the camera sees a 127-degree field"), std::string::npos)
        << wide.err;
    EXPECT_GT(PhaseRange(wide.out).second - PhaseRange(wide.out).first, 3 * (hi - lo));
    // At 3000 px the diagonal field is about 56 degrees, close to the 53 of the default setup, so
    // no warning is due.
    const auto narrow = run({"--size", "2448x2048", "--camera-focal", "3000"}, "64");
    EXPECT_EQ(narrow.err, "");
}

// The whole chain: planes of the simulated setup, calibrated by Mirelund, turn
// the phase of a height between the planes back into that height.
TEST(Planegen, ACalibrationOfItsPlanesRecoversHeightsBetweenThem) {
    TempDir dir;
    auto result = Planegen({"--size", "64x48", "--camera-focal", "80", "--planes", "8", "--spacing",
                            "4", "--out", dir.Path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // All 8 planes are used, with 4 coefficients for each pixel and 21 surface terms.
    result = mirelundtest::RunMirelund(dir.Path(), {"surfaces.cof", "64", "48", "8", "4", "21"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const mirelundtest::CoefficientFile cof =
        mirelundtest::ReadCoefficientFile(dir.File("surfaces.cof"));
    // Order counts the coefficients, so 4 means a polynomial of degree 3 in the phase.
    ASSERT_EQ(cof.count, 4);
    ASSERT_EQ(cof.values.size(), 4u * 64 * 48);

    fringemodel::Setup setup;
    setup.width = 64;
    setup.height = 48;
    setup.cameraFocal = 80;
    const FringeModel model(setup);
    double worst = 0;
    // The planes lie 5 mm apart from 0 to 35, so these heights fall midway between two of them,
    // where the fit had no samples.
    for (double h : {2.5, 12.5, 22.5, 32.5}) {
        for (int r = 0; r < 48; r += 3) {
            for (int c = 0; c < 64; c += 3) {
                const double phase = model.Phase(c, r, h);
                double z = 0, power = 1;
                for (int k = 0; k < 4; ++k) {
                    // Sums c0 + c1 w + c2 w^2 + c3 w^3 for the phase w; power holds w^k and is
                    // raised after each term.
                    z += cof.At(k, c, r) * power;
                    power *= phase;
                }
                worst = std::fmax(worst, std::fabs(z - h));
            }
        }
    }
    RecordProperty("worst height error (mm)", std::to_string(worst));
    // The bound in millimetres is 1/250 of the distance between two planes.
    EXPECT_LT(worst, 0.02);
}

}  // namespace

#if !defined(_WIN32)
namespace {

TEST(Planegen, WritesNoPlaneFileThroughALinkPlantedAtItsName) {
    TempDir dir;
    testsupport::WriteFile(dir.File("victim"), "keep me\n");
    testsupport::WriteFile(dir.File("other"), "keep me too\n");
    std::filesystem::create_directory(dir.File("planes"));
    // plane1.txt is a symbolic link and plane2.txt a second name of an existing file. Opening
    // either for writing in place would change the content of the file behind it.
    std::filesystem::create_symlink(dir.File("victim"), dir.File("planes/plane1.txt"));
    std::filesystem::create_hard_link(dir.File("other"), dir.File("planes/plane2.txt"));
    const testsupport::ProcessResult r =
        Planegen({"--size", "32x24", "--planes", "2", "--spacing", "8", "--out", dir.File("planes")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(dir.File("victim")), "keep me\n");
    EXPECT_EQ(ReadFile(dir.File("other")), "keep me too\n");
    for (const char* name : {"planes/plane1.txt", "planes/plane2.txt"}) {
        // The names must now belong to files of their own: no longer a link, and with a count of 1
        // not shared with another name either.
        EXPECT_FALSE(std::filesystem::is_symlink(dir.File(name))) << name;
        EXPECT_EQ(std::filesystem::hard_link_count(dir.File(name)), 1u) << name;
        // Every 8 pixels on 32 x 24 gives 4 columns by 3 rows, so the planes were written in full
        // and not merely skipped.
        EXPECT_EQ(ReadLines(dir.File(name)).size(), 12u) << name;
    }
}

}  // namespace
#endif
