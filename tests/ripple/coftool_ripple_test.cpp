// The fringe-locked ripple on the simulated rig: planegen adds it to the
// planes and the scene, coftool ripple finds it and takes it out of the
// planes, Mirelund calibrates, coftool apply --ripple takes it out of the
// scene's phase, and the scene's height error is compared with a rig without
// a ripple.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mirelundrun.h"
#include "testsupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::Run;
using testsupport::TempDir;

ProcessResult Tool(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::BinDir() + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

// The number after "rms error" in coftool apply's report.
double RmsError(const std::string& out) {
    const std::size_t at = out.find("rms error");
    return at == std::string::npos ? std::nan("") : std::atof(out.c_str() + at + 9);
}

struct Outcome {
    double raw = 0.0;        // scene rms error of the table of the planes as made (mm)
    double corrected = 0.0;  // with the ripple taken out of planes and scene
    nlohmann::json estimate;
    std::string report;
};

// Tables of the planes as they are (planes/t.cof) and of the planes with the
// ripple that coftool ripple finds taken out (fixed/t.cof, fixed/ripple.json).
void Estimate(const std::string& planes, const std::string& fixed,
              const std::vector<std::string>& estimateArgs, const std::vector<std::string>& build,
              Outcome* o) {
    EXPECT_EQ(mirelundtest::RunMirelund(planes, build).exitCode, 0);
    std::vector<std::string> ripple = {"ripple", planes, fixed};
    ripple.insert(ripple.end(), estimateArgs.begin(), estimateArgs.end());
    const ProcessResult r = Tool("coftool", ripple);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    o->report = r.out;
    EXPECT_EQ(mirelundtest::RunMirelund(fixed, build).exitCode, 0);
    o->estimate = nlohmann::json::parse(ReadFile(fixed + "/ripple.json"));
}

// The demo's rig (640 x 480, 8 planes 0-35 mm, phase noise 0.01 rad), with
// the planegen ripple given.
Outcome Calibrate(const TempDir& dir, const std::vector<std::string>& rippleArgs,
                  const std::vector<std::string>& estimateArgs) {
    Outcome o;
    const std::string planes = dir.File("planes"), fixed = dir.File("fixed");
    std::filesystem::create_directory(planes);
    std::vector<std::string> args = {"--planes", "8", "--phase-noise", "0.01", "--out", planes,
                                     "--scene", dir.Path()};
    args.insert(args.end(), rippleArgs.begin(), rippleArgs.end());
    ProcessResult r = Tool("planegen", args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Estimate(planes, fixed, estimateArgs, {"t.cof", "640", "480", "8", "3", "15"}, &o);

    const std::string phase = dir.File("scene_phase.npy"), truth = dir.File("scene_height.npy");
    r = Tool("coftool", {"apply", planes + "/t.cof", phase, dir.File("h.npy"), "--truth", truth});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    o.raw = RmsError(r.out);
    r = Tool("coftool", {"apply", fixed + "/t.cof", phase, dir.File("h.npy"), "--truth", truth,
                         "--ripple", fixed + "/ripple.json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    o.corrected = RmsError(r.out);
    return o;
}

// The same from the camera's recordings (counts 1, 8, 64, phase noise 0.01
// rad where the modulation is 1): planegen --recordings, coftool planes, and
// coftool phase --ripple for the scene.
Outcome FromRecordings(const TempDir& dir, const std::vector<std::string>& rippleArgs,
                       const std::vector<std::string>& estimateArgs) {
    Outcome o;
    const std::string rec = dir.File("rec"), scene = dir.File("scene"), planes = dir.File("planes"),
                      fixed = dir.File("fixed");
    std::vector<std::string> args = {"--planes", "8", "--phase-noise", "0.01", "--recordings", rec,
                                     "--scene", scene};
    args.insert(args.end(), rippleArgs.begin(), rippleArgs.end());
    ProcessResult r = Tool("planegen", args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = Tool("coftool", {"planes", rec + "/recordings.txt", planes});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Estimate(planes, fixed, estimateArgs, {"t.cof", "640", "480", "8", "3", "15"}, &o);

    const std::vector<std::string> files = {scene + "/f1.hxf", scene + "/f8.hxf", scene + "/f64.hxf"};
    std::vector<std::string> phase = {"phase", "--fringes", "1,8,64", dir.File("raw.npy")};
    phase.insert(phase.end(), files.begin(), files.end());
    r = Tool("coftool", phase);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    phase = {"phase", "--fringes", "1,8,64", "--ripple", fixed + "/ripple.json", dir.File("fixed.npy")};
    phase.insert(phase.end(), files.begin(), files.end());
    r = Tool("coftool", phase);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string truth = scene + "/scene_height.npy";
    r = Tool("coftool", {"apply", planes + "/t.cof", dir.File("raw.npy"), dir.File("h.npy"), "--truth", truth});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    o.raw = RmsError(r.out);
    r = Tool("coftool", {"apply", fixed + "/t.cof", dir.File("fixed.npy"), dir.File("h.npy"), "--truth", truth});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    o.corrected = RmsError(r.out);
    return o;
}

// A real nonlinearity, not one in the fitted form: camera images of 4-step
// patterns at a fringe contrast of 0.9 through a response of the given gamma
// (a smaller rig, 320 x 240), turned into recordings by coftool psi.
Outcome FromImages(const TempDir& dir, const std::string& gamma) {
    Outcome o;
    const std::string rec = dir.File("rec"), psi = dir.File("psi"), scene = dir.File("scene"),
                      planes = dir.File("planes"), fixed = dir.File("fixed");
    ProcessResult r = Tool("planegen", {"--size", "320x240", "--camera-focal", "400", "--planes", "8",
                                        "--phase-noise", "0.01", "--recordings", rec, "--scene", scene,
                                        "--images", "4", "--contrast", "0.9", "--gamma", gamma});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::filesystem::create_directory(psi);
    std::filesystem::copy_file(rec + "/recordings.txt", psi + "/recordings.txt");
    // The recordings of a count from its four images, as the manifest names them.
    auto fromImages = [](const std::string& images, const std::string& out) {
        std::vector<std::string> args = {"psi", "--steps", "4", "--out", out};
        for (int k = 0; k < 4; ++k)
            args.push_back(images + "-k" + std::to_string(k) + ".png");
        const ProcessResult p = Tool("coftool", args);
        EXPECT_EQ(p.exitCode, 0) << p.err;
    };
    for (int k = 1; k <= 8; ++k) {
        const std::string plane = "/plane" + std::to_string(k);
        std::filesystem::create_directory(psi + plane);
        for (const char* f : {"1", "8", "64"})
            fromImages(rec + "/images" + plane + "/f" + f, psi + plane + "/f" + f + ".hxf");
    }
    for (const char* f : {"1", "8", "64"})
        fromImages(scene + "/images/f" + std::string(f), scene + "/p" + f + ".hxf");
    r = Tool("coftool", {"planes", psi + "/recordings.txt", planes});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Estimate(planes, fixed, {}, {"t.cof", "320", "240", "8", "3", "15"}, &o);
    const std::vector<std::string> files = {scene + "/p1.hxf", scene + "/p8.hxf", scene + "/p64.hxf"};
    for (const bool correct : {false, true}) {
        std::vector<std::string> phase = {"phase", "--fringes", "1,8,64"};
        if (correct)
            phase.insert(phase.end(), {"--ripple", fixed + "/ripple.json"});
        phase.push_back(dir.File("phase.npy"));
        phase.insert(phase.end(), files.begin(), files.end());
        r = Tool("coftool", phase);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        r = Tool("coftool", {"apply", (correct ? fixed : planes) + "/t.cof", dir.File("phase.npy"),
                             dir.File("h.npy"), "--truth", scene + "/scene_height.npy"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        (correct ? o.corrected : o.raw) = RmsError(r.out);
    }
    return o;
}

// The rig without a ripple, calibrated as it is.
double Clean() {
    static double rms = 0.0;
    if (rms == 0.0) {
        TempDir dir;
        rms = Calibrate(dir, {}, {}).raw;
    }
    return rms;
}

using Simulation = Outcome (*)(const TempDir&, const std::vector<std::string>&,
                               const std::vector<std::string>&);

// 0.05 rad at harmonic 4, and 0.03 at 3 with 0.01 at 6: found within 10 %, and
// once taken out, the scene's error within 1.1 times that of the rig without.
void ExpectRippleTakenOut(Simulation simulate, double clean) {
    const struct {
        const char* ripple;
        const char* harmonics;
        std::vector<std::pair<int, double>> amplitudes;
    } cases[] = {
        {"4:0.05:0.7", "4", {{4, 0.05}}},
        {"3:0.03:-1,6:0.01:2", "6", {{3, 0.03}, {6, 0.01}}},
    };
    ASSERT_GT(clean, 0.02);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ripple);
        TempDir dir;
        const Outcome o = simulate(dir, {"--ripple", c.ripple}, {"--harmonics", c.harmonics});
        EXPECT_GT(o.raw, 1.5 * clean);  // the ripple is what the tables cannot absorb
        EXPECT_LT(o.corrected, 1.1 * clean) << o.report;
        EXPECT_TRUE(o.estimate["significant"].get<bool>());
        for (const auto& h : o.estimate["harmonics"]) {
            const int k = h["k"].get<int>();
            double want = 0.0;
            for (const auto& a : c.amplitudes)
                want = a.first == k ? a.second : want;
            ASSERT_TRUE(h["determined"].get<bool>()) << k;
            if (want > 0) {
                EXPECT_NEAR(h["amplitude_rad"].get<double>(), want, 0.1 * want) << k;
                EXPECT_TRUE(h["significant"].get<bool>()) << k;
                EXPECT_GT(h["amplitude_mm"].get<double>(), 0.0);
            } else {
                EXPECT_FALSE(h["significant"].get<bool>()) << k;
            }
        }
    }
}

TEST(CoftoolRipple, TakingTheRippleOutOfPlaneFilesGivesTheErrorOfARigWithout) {
    ExpectRippleTakenOut(Calibrate, Clean());
}

TEST(CoftoolRipple, WithoutARippleTheCorrectionChangesNothingToSpeakOf) {
    TempDir dir;
    const Outcome o = Calibrate(dir, {}, {});
    EXPECT_LT(std::fabs(o.corrected / o.raw - 1.0), 0.02);
    EXPECT_FALSE(o.estimate["significant"].get<bool>());
    EXPECT_NE(o.report.find("ripple: not significant"), std::string::npos) << o.report;
}

TEST(CoftoolRipple, FromRecordingsTheRippleIsTakenOutOfPlanesAndPhaseMaps) {
    TempDir dir;
    const Outcome none = FromRecordings(dir, {}, {});
    EXPECT_LT(std::fabs(none.corrected / none.raw - 1.0), 0.02);
    EXPECT_FALSE(none.estimate["significant"].get<bool>());
    ExpectRippleTakenOut(FromRecordings, none.raw);
}

TEST(CoftoolRipple, AGammaOfTwoPointTwoIsTakenOutOfRecordingsFromImages) {
    double clean = 0.0;
    {
        TempDir dir;
        const Outcome linear = FromImages(dir, "1");
        EXPECT_FALSE(linear.estimate["significant"].get<bool>()) << linear.report;
        EXPECT_LT(std::fabs(linear.corrected / linear.raw - 1.0), 0.02);
        clean = linear.raw;
    }
    TempDir dir;
    const Outcome o = FromImages(dir, "2.2");
    EXPECT_GT(o.raw, 1.08 * clean);  // about 1.14 times
    EXPECT_LT(o.corrected, 1.05 * clean) << o.report;
    // The 4-step signature: harmonic 4, and no other.
    for (const auto& h : o.estimate["harmonics"])
        EXPECT_EQ(h["significant"].get<bool>(), h["k"].get<int>() == 4) << h.dump();
}

TEST(CoftoolRipple, ValidateSaysHowMuchOfTheHeldOutErrorTheRippleExplains) {
    TempDir dir;
    // A narrow field: the focal length of 640 x 480 on a small sensor.
    ProcessResult r = Tool("planegen", {"--size", "96x72", "--camera-focal", "800", "--planes",
                                        "6", "--spacing", "4", "--phase-noise", "0.01",
                                        "--ripple", "4:0.05:0", "--out", dir.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Tool("coftool", {"ripple", dir.Path(), dir.File("fixed"), "--intp", "10"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Tool("coftool", {"validate", dir.Path(), "--order", "3", "--intp", "10", "--ripple",
                         dir.File("fixed/ripple.json"), "--json", dir.File("v.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("ripple taken out: interior held-out rms"), std::string::npos) << r.out;
    const nlohmann::json v = nlohmann::json::parse(ReadFile(dir.File("v.json")));
    const double with = v["heldout"]["rms"].get<double>();
    const double without = v["ripple"]["heldout"]["rms"].get<double>();
    EXPECT_LT(without, 0.5 * with);
    EXPECT_NEAR(v["ripple"]["explained"].get<double>(), 1.0 - without * without / (with * with),
                1e-6);
    // The results may not replace the ripple file.
    r = Tool("coftool", {"validate", dir.Path(), "--order", "3", "--intp", "10", "--ripple",
                         dir.File("fixed/ripple.json"), "--json", dir.File("fixed/ripple.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is the input " + dir.File("fixed/ripple.json")), std::string::npos) << r.err;
    EXPECT_NE(ReadFile(dir.File("fixed/ripple.json")).find("fringecal-ripple"), std::string::npos);
    // The planes without the ripple, validated as they are, give the same.
    r = Tool("coftool", {"validate", dir.File("fixed"), "--order", "3", "--intp", "10",
                         "--json", dir.File("f.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json f = nlohmann::json::parse(ReadFile(dir.File("f.json")));
    EXPECT_NEAR(f["heldout"]["rms"].get<double>(), without, 1e-6);
}

TEST(CoftoolRipple, RefusesWhatItCannotDoWithTheReason) {
    TempDir dir;
    ProcessResult r = Tool("planegen", {"--size", "32x32", "--planes", "3", "--spacing", "8",
                                        "--out", dir.Path(), "--scene", dir.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Tool("coftool", {"ripple", dir.Path(), dir.File("out")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no estimate: too few samples"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));

    // The corrected planes may not replace the planes they come from.
    r = Tool("coftool", {"ripple", dir.Path(), dir.Path(), "--intp", "1", "--harmonics", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"ripple", dir.Path()},
          {"ripple", dir.Path(), dir.File("o"), "--harmonics", "0"},
          {"ripple", dir.Path(), dir.File("o"), "--intp", "x"}}) {
        r = Tool("coftool", bad);
        EXPECT_EQ(r.exitCode, 2) << bad.back();
    }
    EXPECT_EQ(Tool("coftool", {"help", "ripple"}).exitCode, 0);

    // A ripple file that is not one is refused by apply before anything is written.
    ASSERT_EQ(mirelundtest::RunMirelund(dir.Path(), {"t.cof", "32", "32", "3", "2", "3"}).exitCode,
              0);
    testsupport::WriteFile(dir.File("bad.json"), "{\"kind\": \"other\"}");
    r = Tool("coftool", {"apply", dir.File("t.cof"), dir.File("scene_phase.npy"),
                         dir.File("h.npy"), "--ripple", dir.File("bad.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("not a ripple file"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("h.npy")));
}

}  // namespace
