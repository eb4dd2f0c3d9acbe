// From simulated recordings to plane files, a table and a height map: the
// decoding on the simulated rig at two noise levels, and coftool planes and
// phase run as a user runs them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fringemodel.h"
#include "grayimage.h"
#include "mirelundrun.h"
#include "npy.h"
#include "psi.h"
#include "recordingset.h"
#include "recordingsim.h"
#include "testsupport.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string Tool(const std::string& name) {
    return testsupport::BinDir() + "/" + name;
}

// Runs the tool to its end through testsupport::Run, with the program's path in argv[0] before the
// arguments. The result keeps the exit code, standard output and standard error apart, so the
// tests can check a refusal's text and its code separately.
testsupport::ProcessResult Coftool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Tool("coftool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv);
}

// Summed over the eight planes. wrong is a part of valid and plainWrong a part of plainValid, so
// their quotients are error rates among the pixels that got a phase. valid is counted without
// asking whether the pixel is lit.
struct Tally {
    std::size_t lit = 0;     // pixels the projector reaches
    std::size_t valid = 0;   // pixels that got a phase
    std::size_t wrong = 0;   // ... a fringe order off (more than pi from the truth)
    std::size_t plainWrong = 0;  // wrong orders of the plain formula over the same pixels
    std::size_t plainValid = 0;
};

// Decodes the simulated recordings of the eight planes (0 to 35 mm, counts 1,
// 8, 64, 640 x 480) with and without the order checks.
Tally DecodePlanes(double noise, unsigned seed) {
    const fringemodel::FringeModel model{fringemodel::Setup()};
    recordingsim::Rig rig;
    rig.complexNoise = noise;
    // One generator runs through the planes and fringe counts, so no two recordings repeat the
    // same noise, while a given seed gives the same tally again with the same standard library.
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal;
    const auto deviate = [&] { return normal(random); };
    const fringemodel::Setup& s = model.GetSetup();
    // Both factors are widened before the product, so the pixel count is formed in size_t.
    const std::size_t n = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
    Tally tally;
    for (int k = 0; k < 8; ++k) {
        const double z = 5.0 * k;
        const std::vector<double> heights(n, z);
        std::vector<recordings::Recording> recs;
        // These entries hold bare pointers into the buffers of recs. That is why recs is filled
        // completely before the first entry is made, and why it has to stay alive and unchanged
        // until both decodes are done.
        std::vector<recordings::ComplexImage> images;
        for (int f : rig.fringes)
            recs.push_back(recordingsim::Record(model, rig, f, heights, deviate));
        for (const auto& r : recs)
            images.push_back({r.pixels.data(), r.mask.data()});
        recordings::PhaseMap checked, plain;
        std::string error;
        // EXPECT and not ASSERT, because gtest's ASSERT macros leave the function with a plain
        // return, which a function returning a Tally can't have.
        EXPECT_TRUE(recordings::DecodePhase(s.width, s.height, images, rig.fringes, {}, &checked, &error)) << error;
        recordings::DecodeOptions plainOptions;
        plainOptions.checkOrders = false;
        EXPECT_TRUE(recordings::DecodePhase(s.width, s.height, images, rig.fringes, plainOptions, &plain, &error));
        for (int row = 0; row < s.height; ++row) {
            for (int column = 0; column < s.width; ++column) {
                const std::size_t i = static_cast<std::size_t>(row * s.width + column);
                bool lit = false;
                // The truth is the unwrapped phase at the last count of the rig, the one the
                // decoded phase is given in. Both sides are therefore compared as they are,
                // without folding by 2 pi, which would hide a wrong fringe order.
                const double truth = recordingsim::Phase(model, rig, rig.fringes.back(), column, row, z, &lit);
                tally.lit += lit ? 1 : 0;
                // A pixel left without a phase is not finite. It counts neither as valid nor as
                // wrong, so a decoder that drops doubtful pixels lowers valid and not wrong.
                if (std::isfinite(checked.phase[i])) {
                    ++tally.valid;
                    // One order off moves the phase by 2 pi, about 6.28, and so past the limit of
                    // pi, while a deviation of some tenths of a radian from noise stays well below
                    // it.
                    tally.wrong += std::fabs(checked.phase[i] - truth) > kPi ? 1 : 0;
                }
                if (std::isfinite(plain.phase[i])) {
                    ++tally.plainValid;
                    tally.plainWrong += std::fabs(plain.phase[i] - truth) > kPi ? 1 : 0;
                }
            }
        }
    }
    return tally;
}

TEST(Recordings, NoWrongOrderAtTheDemosNoise) {
    const Tally t = DecodePlanes(0.01, 1);
    EXPECT_EQ(t.wrong, 0u);
    EXPECT_EQ(t.plainWrong, 0u);
    // With no wrong order to catch, the checks must not cost a pixel either. What is compared are
    // the two totals, not the pixels one by one.
    EXPECT_EQ(t.valid, t.lit);
}

// At ten times the noise the plain formula puts a few pixels in ten thousand a
// whole fringe off; after the checks at most 1 in 100 000 of the pixels with a
// phase is, while at least 99.5 % of the lit pixels keep one.
TEST(Recordings, WrongOrdersEssentiallyNeverReachAPhaseAtTenTimesTheNoise) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const Tally t = DecodePlanes(0.1, seed);
        std::printf("seed %u: plain formula %zu wrong of %zu (%.2g); checked %zu wrong of %zu, %.4f of %zu lit\n",
                    seed, t.plainWrong, t.plainValid, double(t.plainWrong) / double(t.plainValid), t.wrong, t.valid,
                    double(t.valid) / double(t.lit), t.lit);
        // Without wrong orders in the plain decode the next limit would prove nothing about the
        // checks, so the noise has to be strong enough to cause some.
        EXPECT_GT(t.plainWrong, 0u) << seed;
        // If all 8 x 307200 = 2457600 pixels had a phase, the limit would be 24.6, so 24 wrong
        // ones would pass and 25 fail.
        EXPECT_LE(static_cast<double>(t.wrong), 1e-5 * static_cast<double>(t.valid)) << seed;
        // The counterweight to the limit above: rejecting pixels freely would also bring the wrong
        // ones down. With 2457600 lit pixels at most 12288 may be lost.
        EXPECT_GE(static_cast<double>(t.valid), 0.995 * static_cast<double>(t.lit)) << seed;
    }
}

// Gives rows of x, y, phase and height, in this order, which the tests index as 0 to 3. Reading
// ends at the first text that is no number, and an incomplete last row is dropped, so callers
// compare the row counts before they compare rows.
std::vector<std::vector<double>> ReadSamples(const std::string& path) {
    std::vector<std::vector<double>> rows;
    std::istringstream in(testsupport::ReadFile(path));
    double x, y, phase, height;
    while (in >> x >> y >> phase >> height)
        rows.push_back({x, y, phase, height});
    return rows;
}

// Skips the 9 characters of "rms error"; atof then passes over blanks and stops after the number.
// Without the words the result is -1, and without a number after them 0, so a caller that asks for
// more than 0 notices both.
double RmsOf(const std::string& applyOutput) {
    const std::size_t at = applyOutput.find("rms error");
    return at == std::string::npos ? -1.0 : std::atof(applyOutput.c_str() + at + 9);
}

// The shape is rows first, then columns, and values must hold width x height floats in that order.
// The bytes are copied as they lie in memory, 4 to a float.
bool WriteFloatMap(const std::string& path, int width, int height, const std::vector<float>& values) {
    npy::Array a;
    a.type = npy::DType::Float32;
    a.shape = {static_cast<std::size_t>(height), static_cast<std::size_t>(width)};
    a.data.resize(values.size() * 4);
    std::memcpy(a.data.data(), values.data(), a.data.size());
    std::string error;
    return npy::Write(path, a, &error);
}

// The demo's path: recordings -> plane files -> table -> object recordings ->
// height map.
TEST(Recordings, CoftoolTakesRecordingsToATableAndAHeightMap) {
    testsupport::TempDir dir;
    const std::string rec = dir.File("rec");
    const std::string scene = dir.File("scene");
    auto gen = testsupport::Run({Tool("planegen"), "--planes", "8", "--first", "0", "--step", "5",
                                 "--phase-noise", "0.01", "--recordings", rec, "--scene", scene});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;

    const std::string planes = dir.File("planes");
    auto run = Coftool({"planes", rec + "/recordings.txt", planes});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // 4800 samples are one for 64 of the 307200 pixels. The eighth plane lies at 7 x 5 = 35 mm.
    EXPECT_NE(run.out.find("plane8.txt  height 35 mm: 4800 samples; 100.00 % valid"), std::string::npos) << run.out;
    // Every sample of every plane within the noise of the truth's.
    for (int k = 1; k <= 8; ++k) {
        const auto got = ReadSamples(planes + "/plane" + std::to_string(k) + ".txt");
        const auto truth = ReadSamples(rec + "/truth/plane" + std::to_string(k) + ".txt");
        // The loop below indexes both lists with the same i, so a difference in length has to end
        // the test here.
        ASSERT_EQ(got.size(), truth.size()) << k;
        double sum = 0, worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Positions and height carry no noise and must agree exactly; only the phase in column
            // 2 gets a tolerance.
            ASSERT_EQ(got[i][0], truth[i][0]);
            ASSERT_EQ(got[i][1], truth[i][1]);
            ASSERT_EQ(got[i][3], truth[i][3]);
            const double d = got[i][2] - truth[i][2];
            sum += d * d;
            worst = std::max(worst, std::fabs(d));
        }
        EXPECT_LT(std::sqrt(sum / static_cast<double>(got.size())), 0.015) << k;  // 0.01 rad, more at the corners
        // Ten times the noise's 0.01 rad leaves room for the largest of 4800 deviations, yet a
        // single sample one fringe off, by 6.28 rad, would fail.
        EXPECT_LT(worst, 0.1) << k;
    }

    // The table is named without a folder and is afterwards found among the plane files.
    auto build = mirelundtest::RunMirelund(planes, {"surfaces.cof", "640", "480", "8", "3", "15"});
    ASSERT_EQ(build.exitCode, 0) << build.out << build.err;
    const std::string table = planes + "/surfaces.cof";

    const std::string phase = dir.File("phase.npy");
    // The recordings follow the order of the counts given to --fringes; the output comes before
    // them.
    run = Coftool({"phase", "--fringes", "1,8,64", phase, scene + "/f1.hxf", scene + "/f8.hxf", scene + "/f64.hxf"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = Coftool({"apply", table, phase, dir.File("h.npy"), "--truth", scene + "/scene_height.npy"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const double fromRecordings = RmsOf(run.out);

    // A straightforward decode of the same recordings: the plain formula.
    recordings::DecodeOptions plain;
    // The library is called directly for this decode, on the same three files in the same order,
    // so the order checks are the only intended difference from the phase map made above.
    plain.checkOrders = false;
    recordings::PhaseMap map;
    std::string error;
    ASSERT_TRUE(recordings::DecodeFiles({scene + "/f1.hxf", scene + "/f8.hxf", scene + "/f64.hxf"}, {1, 8, 64},
                                        plain, &map, &error))
        << error;
    // Written as a float map so that coftool apply takes it with the same table and truth as the
    // first one, which makes the two rms errors comparable.
    ASSERT_TRUE(WriteFloatMap(dir.File("plain.npy"), map.width, map.height, map.phase));
    run = Coftool({"apply", table, dir.File("plain.npy"), dir.File("h2.npy"), "--truth", scene + "/scene_height.npy"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const double straightforward = RmsOf(run.out);
    std::printf("height rms from recordings %.4f mm, from the plain formula %.4f mm\n", fromRecordings,
                straightforward);
    // Also fails on the -1 that RmsOf gives when the report has no rms error.
    EXPECT_GT(fromRecordings, 0);
    EXPECT_LT(fromRecordings, 0.1);
    // The tolerance is relative: for a plain result of 0.050 mm the other may lie between 0.045
    // and 0.055 mm. The checks may therefore not make the heights noticeably worse at a noise
    // where the plain formula works.
    EXPECT_NEAR(fromRecordings, straightforward, 0.1 * straightforward);
}

// The acceptance artefacts as recordings of the same camera: the decoded phase
// is that of the point each pixel sees, and no phase map of the simulator's
// is left beside them.
TEST(Recordings, PlanegenRecordsTheArtefactsOfItsCamera) {
    testsupport::TempDir dir;
    const std::string art = dir.File("art");
    auto gen = testsupport::Run({Tool("planegen"), "--size", "160x120", "--camera-focal", "200", "--lens",
                                 "0.05,0.0075", "--recordings", dir.File("rec"), "--ballbar", art, "--plate",
                                 art});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    // Repeats planegen's camera options by hand. The truth below is computed from this model, so a
    // change to the command line has to be made here too.
    fringemodel::Setup setup;
    setup.width = 160;
    setup.height = 120;
    setup.cameraFocal = 200;
    setup.lensRadial1 = 0.05;
    setup.lensRadial2 = 0.0075;
    const fringemodel::FringeModel model(setup);
    const recordingsim::Rig rig;
    for (const std::string stem : {"ballbar", "plate1", "plate3"}) {
        SCOPED_TRACE(stem);
        EXPECT_FALSE(testsupport::FileExists(art + "/" + stem + "_phase.npy"));
        recordings::PhaseMap map;
        std::string error;
        ASSERT_TRUE(recordings::DecodeFiles({art + "/" + stem + "_f1.hxf", art + "/" + stem + "_f8.hxf",
                                             art + "/" + stem + "_f64.hxf"},
                                            rig.fringes, {}, &map, &error))
            << error;
        npy::Array xyz;
        ASSERT_TRUE(npy::Read(art + "/" + stem + "_xyz.npy", &xyz, &error)) << error;
        ASSERT_EQ(xyz.shape, (std::vector<std::size_t>{120, 160, 3}));
        std::size_t valid = 0;
        double worst = 0;
        for (int row = 0; row < 120; ++row) {
            for (int column = 0; column < 160; ++column) {
                const std::size_t i = static_cast<std::size_t>(row * 160 + column);
                // Pixels without a phase are passed over here; the count after the loops makes
                // sure that there are few of them.
                if (!std::isfinite(map.phase[i]))
                    continue;
                ++valid;
                double z;
                // The z of pixel i is the third of its three doubles. For row 2, column 5, i is
                // 325 and the offset 8 x 977 = 7816 bytes. memcpy is used because the array is a
                // plain byte buffer.
                std::memcpy(&z, xyz.data.data() + 8 * (3 * i + 2), 8);
                bool lit = false;
                const double truth = recordingsim::Phase(model, rig, 64, column, row, z, &lit);
                // A pixel the projector doesn't reach has no true phase, so a decoded one there
                // would be an error in itself.
                EXPECT_TRUE(lit);
                worst = std::max(worst, std::fabs(map.phase[i] - truth));
            }
        }
        EXPECT_GT(valid, 0.99 * 160 * 120);
        // Over 64 fringes the phase reaches about 400 rad, where neighbouring floats are 3e-5
        // apart. The limit is well above that and far below a whole fringe.
        EXPECT_LT(worst, 1e-3);  // the float phase's rounding
    }
}

// Files a manifest must not lead to, each refused at once naming its line.
TEST(Recordings, HostileFilesAreRefusedNamingTheirLine) {
    testsupport::TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends,
    // so handling either like an ordinary recording would hang. The second is reached through a
    // symbolic link, and the expected message speaks of the device behind it.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
    std::string big(260, '\0');
    // Stores v with its lowest byte first: 40000, which is 0x9C40, becomes 40 9C 00 00.
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            big[at + i] = static_cast<char>(v >> (8 * i));
    };
    // 40000 x 40000 are 1.6 thousand million pixels, claimed by a file of 260 bytes. The refusal
    // has to come from the header's figures, before space for such an image is set aside.
    put(12, 40000);
    put(16, 40000);
    put(44, 0xffffffffu);
    testsupport::WriteFile(dir.File("big.hxf"), big);
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"fifo", "is a FIFO, not a regular file"},
        {"zero", "is a device, not a regular file"},
        {"folder", "is a folder, not a file"},
        {"missing", "no such file"},
        {"big.hxf", "the header claims 40000 x 40000 pixels, more than the 67108864 a recording may have"},
    };
    const std::string manifest = dir.File("m.txt");
    for (const Case& c : cases) {
        // The entry stands on the manifest's second line, hence the ":2:" expected below. The bare
        // name is looked up in the manifest's folder, as the path in the message shows.
        testsupport::WriteFile(manifest, "fringecal-recordings 1\n0 1 " + c.name + "\n");
        const auto start = std::chrono::steady_clock::now();
        auto run = Coftool({"planes", manifest, dir.File("out")});
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.err, "coftool planes: " + manifest + ":2: " + dir.File(c.name) + ": " + c.reason + "\n");
        // Given directly, the same file must be refused for the same reason, only without a
        // manifest line in front.
        run = Coftool({"phase", dir.File("p.npy"), dir.File(c.name)});
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.err, "coftool phase: " + dir.File(c.name) + ": " + c.reason + "\n");
        // The limit covers both runs together.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    }
}

TEST(Recordings, OutputsNeverReplaceInputs) {
    testsupport::TempDir dir;
    recordings::Recording r;
    r.width = 4;
    r.height = 3;
    // 4 x 3 pixels with two floats each, real part first, so each pixel is 1 + i.
    r.pixels.assign(24, 1.0f);
    std::string error;
    ASSERT_TRUE(recordings::WriteRecording(dir.File("f1.hxf"), r, &error)) << error;
    const std::string before = testsupport::ReadFile(dir.File("f1.hxf"));
    // The output's name differs from the input's but leads to the same file, so comparing names
    // would miss the clash and writing would destroy the recording.
    ASSERT_EQ(symlink(dir.File("f1.hxf").c_str(), dir.File("link.npy").c_str()), 0);
    auto run = Coftool({"phase", dir.File("link.npy"), dir.File("f1.hxf")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "coftool phase: the output " + dir.File("link.npy") + " is the input " + dir.File("f1.hxf") +
                           ": not replaced\n");
    EXPECT_EQ(testsupport::ReadFile(dir.File("f1.hxf")), before);
    // Here two outputs, the modulation and the phase, are given the same file.
    run = Coftool({"phase", "--modulation", dir.File("p.npy"), dir.File("p.npy"), dir.File("f1.hxf")});
    EXPECT_EQ(run.exitCode, 1);
    // A plane file that is the manifest (a hard link to it).
    testsupport::WriteFile(dir.File("m.txt"), "fringecal-recordings 1\n0 1 f1.hxf\n");
    ASSERT_EQ(mkdir(dir.File("out").c_str(), 0700), 0);
    // A hard link has no target to resolve: both paths are equal names of one file, so the clash
    // shows only in the file's identity. The folder is made beforehand to hold the link.
    ASSERT_EQ(link(dir.File("m.txt").c_str(), dir.File("out/plane1.txt").c_str()), 0);
    run = Coftool({"planes", dir.File("m.txt"), dir.File("out")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "coftool planes: the output " + dir.File("out") + "/plane1.txt is the input " + dir.File("m.txt") +
                           ": not replaced\n");
    EXPECT_EQ(testsupport::ReadFile(dir.File("m.txt")), "fringecal-recordings 1\n0 1 f1.hxf\n");
    // Without the clash the one position is written.
    ASSERT_EQ(unlink(dir.File("out/plane1.txt").c_str()), 0);
    run = Coftool({"planes", dir.File("m.txt"), dir.File("out"), "--step", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto samples = ReadSamples(dir.File("out/plane1.txt"));
    ASSERT_EQ(samples.size(), 2u);  // columns and rows 1 + 2 k of 4 x 3
    EXPECT_EQ(samples[0][0], 1);
    EXPECT_EQ(samples[1][0], 3);
    EXPECT_EQ(samples[1][1], 1);
    EXPECT_NEAR(samples[1][2], kPi / 4, 1e-6);  // the phase of 1 + i
    EXPECT_EQ(samples[1][3], 0);
}

// Any projector and camera: the patterns as documented, and the camera's
// 16-bit images of them (with a saturated highlight) to recordings that hold
// the simulator's phase within the images' rounding and mask the highlight.
TEST(Recordings, PatternsAndPhaseShiftedImagesMakeRecordings) {
    testsupport::TempDir dir;
    auto run = Coftool({"patterns", "--size", "100x6", "--fringes", "1,8", "--steps", "3", dir.File("pat")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (int f : {1, 8}) {
        for (int k = 0; k < 3; ++k) {
            mapfiles::GrayImage image;
            std::string error;
            ASSERT_TRUE(mapfiles::ReadGrayImage(
                dir.File("pat/pattern-f" + std::to_string(f) + "-k" + std::to_string(k) + ".png"),
                &image, &error))
                << error;
            EXPECT_EQ(image.bits, 8);
            // The files have to match the library's pattern value for value, so the test ties the
            // tool to FringePattern.
            const std::vector<unsigned char> expected = recordings::FringePattern(100, 6, f, 3, k);
            ASSERT_EQ(image.values.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(image.values[i], expected[i]) << f << " " << k << " " << i;
        }
    }
    // The patterns seen by a camera that is the projector itself.
    run = Coftool({"psi", "--steps", "3", "--out", dir.File("p8.hxf"), dir.File("pat/pattern-f8-k0.png"),
                   dir.File("pat/pattern-f8-k1.png"), dir.File("pat/pattern-f8-k2.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    recordings::Recording r;
    std::string error;
    ASSERT_TRUE(recordings::ReadRecording(dir.File("p8.hxf"), &r, &error)) << error;
    for (int u = 0; u < 100; ++u) {
        // Only the first row is read: index 2 u is the real and 2 u + 1 the imaginary part of
        // column u.
        const double phase = std::atan2(r.pixels[2 * u + 1], r.pixels[2 * u]);
        // atan2 gives a wrapped phase, so the difference is folded into -pi to pi. At u = 25 the
        // expected 8 x 2 pi x 25 / 100 is 4 pi and the measured phase about 0, which folds to a
        // difference of about 0. The tolerance allows for the rounding of 8-bit images.
        EXPECT_NEAR(std::remainder(phase - 2 * kPi * 8 * u / 100, 2 * kPi), 0.0, 0.01) << u;
    }

    // The same camera as in the planegen call below; the true phases are computed from it.
    const fringemodel::Setup setup = [] {
        fringemodel::Setup s;
        s.width = 160;
        s.height = 120;
        s.cameraFocal = 200;
        return s;
    }();
    auto gen = testsupport::Run({Tool("planegen"), "--size", "160x120", "--camera-focal", "200", "--planes", "2",
                                 "--step", "20", "--recordings", dir.File("rec"), "--images", "4"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    const fringemodel::FringeModel model(setup);
    const recordingsim::Rig rig;
    std::string manifest = "fringecal-recordings 1\n";
    for (int plane = 1; plane <= 2; ++plane) {
        for (int f : rig.fringes) {
            const std::string stem = dir.File("rec/images/plane" + std::to_string(plane) + "/f" + std::to_string(f));
            const std::string out = dir.File("psi" + std::to_string(plane) + "-" + std::to_string(f) + ".hxf");
            run = Coftool({"psi", "--steps", "4", "--out", out, stem + "-k0.png", stem + "-k1.png", stem + "-k2.png",
                           stem + "-k3.png"});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            // Builds the entry as height, count and file: plane 1 is at 0 mm and plane 2 at 20 mm,
            // matching --step 20.
            manifest += std::to_string(20 * (plane - 1)) + " " + std::to_string(f) + " " + out + "\n";
            ASSERT_TRUE(recordings::ReadRecording(out, &r, &error)) << error;
            // The loop reads a mask entry for each pixel, so the mask must be there in full.
            ASSERT_EQ(r.mask.size(), 160u * 120u);
            double worst = 0;
            std::size_t masked = 0;
            for (int row = 0; row < 120; ++row) {
                for (int column = 0; column < 160; ++column) {
                    const std::size_t i = static_cast<std::size_t>(row * 160 + column);
                    // A disc of radius 8 about column 53.3, row 40, with an area of about 201
                    // pixels. A masked pixel outside it fails at once; the count after the loop
                    // shows that the disc was masked nearly whole.
                    const bool highlight = std::hypot(column - 160 / 3.0, row - 40.0) <= 8.0;
                    if (!r.mask[i]) {
                        ++masked;
                        EXPECT_TRUE(highlight) << column << " " << row;
                        continue;
                    }
                    bool lit = false;
                    const double truth = recordingsim::Phase(model, rig, f, column, row, 20.0 * (plane - 1), &lit);
                    const double phase = std::atan2(r.pixels[2 * i + 1], r.pixels[2 * i]);
                    // A single recording knows its phase only up to whole turns, so the difference
                    // is folded, unlike that of decoded maps.
                    worst = std::max(worst, std::fabs(std::remainder(phase - truth, 2 * kPi)));
                }
            }
            EXPECT_LT(worst, 1e-4) << f;  // 16-bit rounding of fringes 20000 deep: about 3e-5
            EXPECT_GT(masked, 190u);      // the highlight, about 200 pixels
            EXPECT_LT(masked, 210u);
            // Row 40, column 53 is a third of a pixel from the disc's centre and so has to be
            // masked.
            const std::size_t centre = static_cast<std::size_t>(40 * 160 + 53);
            EXPECT_EQ(r.mask[centre], 0);
        }
    }
    // And a manifest names them as any recordings.
    testsupport::WriteFile(dir.File("m.txt"), manifest);
    run = Coftool({"planes", dir.File("m.txt"), dir.File("planes")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("plane2.txt  height 20 mm"), std::string::npos) << run.out;
}

// The heterodyne form from planegen to plane files: the manifest names it,
// and the plane files hold the finest count's true phase within the noise.
TEST(Recordings, HeterodyneSetsGiveThePlaneFilesOfTheirFinestCount) {
    testsupport::TempDir dir;
    // None of the counts is 1, but their differences, 56 - 49 = 7 and 64 - 56 = 8, themselves
    // differ by 1.
    auto gen = testsupport::Run({Tool("planegen"), "--size", "160x120", "--camera-focal", "200", "--planes", "3",
                                 "--phase-noise", "0.01", "--fringes", "49,56,64", "--heterodyne", "--recordings",
                                 dir.File("rec")});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    // rfind from position 0 can match only at the start, so a result of 0 means that the manifest
    // begins with this line.
    EXPECT_EQ(testsupport::ReadFile(dir.File("rec/recordings.txt")).rfind("fringecal-recordings 1 heterodyne\n", 0),
              0u);
    auto run = Coftool({"planes", dir.File("rec/recordings.txt"), dir.File("planes")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (int k = 1; k <= 3; ++k) {
        const auto got = ReadSamples(dir.File("planes/plane" + std::to_string(k) + ".txt"));
        const auto truth = ReadSamples(dir.File("rec/truth/plane" + std::to_string(k) + ".txt"));
        // Equal lengths are needed before the rows are paired. The limit of 0.1 rad on the phase
        // then rules out a wrong order in any sample, since one would add 6.28.
        ASSERT_EQ(got.size(), truth.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i][2], truth[i][2], 0.1) << k << " " << i;
    }
    // The same recordings are no plain set.
    std::string text = testsupport::ReadFile(dir.File("rec/recordings.txt"));
    // Only the word heterodyne goes; the entries stay. The copy is written to the same folder, so
    // names relative to the manifest still lead to the same recordings and the form is all that
    // changes.
    text.replace(0, std::string("fringecal-recordings 1 heterodyne").size(), "fringecal-recordings 1");
    testsupport::WriteFile(dir.File("rec/plain.txt"), text);
    run = Coftool({"planes", dir.File("rec/plain.txt"), dir.File("planes2")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("plain.txt:3: height 0: the coarsest fringe count is 49, but it must be 1"),
              std::string::npos)
        << run.err;
}

}  // namespace
