// How sure each height is, on the simulated rig, through the tools as a user
// runs them: planegen, coftool planes and phase, Mirelund, coftool
// uncertainty, apply --sigma --range and drift.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mirelundrun.h"
#include "npy.h"
#include "testsupport.h"

namespace {

// The name is joined to the build's program folder with a slash, so the search of PATH in Run is
// not used and the tests run this build's tools.
std::string Tool(const std::string& name) { return testsupport::BinDir() + "/" + name; }

// Runs with default options: the child inherits the working directory and environment, which is
// why the tests pass full paths. On POSIX an exit code of 127 means the program could not be
// started, and 128 plus a signal number that it was killed, so a check for 1 also tells a refusal
// from a crash.
testsupport::ProcessResult RunTool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv{Tool(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv);
}

// Flattens the array into doubles in file order. Float32 elements are widened; an array of another
// type is read as 8-byte doubles, so pass floating-point maps. A failed read is recorded as a test
// failure but does not stop the caller.
std::vector<double> ReadNpy(const std::string& path) {
    npy::Array a;
    std::string error;
    EXPECT_TRUE(npy::Read(path, &a, &error)) << error;
    std::vector<double> v(a.ElementCount());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (a.type == npy::DType::Float32) {
            float f;
            // The data is a byte buffer, so the value is copied out instead of being read through
            // a cast pointer, which would break the aliasing and alignment rules.
            std::memcpy(&f, a.data.data() + 4 * i, 4);
            v[i] = f;
        } else {
            std::memcpy(&v[i], a.data.data() + 8 * i, 8);
        }
    }
    return v;
}

// Image size of the simulated rig. It must agree with the 640 and 480 given to Mirelund, and
// ExpectCalibrated uses it to turn a flat index into a row and a column.
constexpr int kCols = 640, kRows = 480;

// The share of the pixels (of those `which` takes) with |error| <= 2 sigma.
double Within(const std::vector<double>& e, const std::vector<double>& s,
              const std::vector<std::size_t>& which) {
    // A NaN error or sigma compares false and would count as outside, so ExpectCalibrated passes
    // indices of finite pixels.
    std::size_t in = 0;
    for (std::size_t i : which)
        in += std::fabs(e[i]) <= 2 * s[i] ? 1 : 0;
    // An empty selection gives 0, which fails the callers' lower bounds, so a region without
    // usable pixels cannot pass unnoticed.
    return which.empty() ? 0.0 : double(in) / double(which.size());
}

// The recordings of the planes and the scene at a noise, the table, the model
// and the scene's heights with sigma (with and without the modulation).
struct Rig {
    // Owns the files that the paths below point to: they vanish with the Rig. TempDir cannot be
    // copied, so neither can a Rig, and MakeRig fills one through a pointer.
    testsupport::TempDir dir;
    std::string planes, scene, table;
};

// Runs the tool chain in order, since each step reads files of earlier ones: recordings, plane
// samples, table, uncertainty model, then the scene's phase and modulation. It returns void
// because ASSERT needs that, and a failed ASSERT leaves just this function, so callers must check
// HasFatalFailure before they use the rig.
void MakeRig(Rig* rig, double noise) {
    rig->planes = rig->dir.File("planes");
    rig->scene = rig->dir.File("scene");
    const std::string rec = rig->dir.File("rec");
    char text[32];
    std::snprintf(text, sizeof text, "%g", noise);
    auto run = RunTool("planegen", {"--recordings", rec, "--scene", rig->scene, "--phase-noise", text});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Turns the manifest of recordings into the planeN.txt sample files, which Mirelund then fits
    // and one test copies one by one.
    run = RunTool("coftool", {"planes", rec + "/recordings.txt", rig->planes});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = mirelundtest::RunMirelund(rig->planes, {"surfaces.cof", "640", "480", "8", "3", "15"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    rig->table = rig->planes + "/surfaces.cof";
    // Works on the table just written, so it must follow Mirelund. The value 15 repeats Mirelund's
    // last argument. The model lands beside the table as surfaces.unc.
    run = RunTool("coftool", {"uncertainty", rig->planes, rig->table, "--intp", "15"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The recordings are listed in the order of the fringe counts: f1, f8 and f64 for 1, 8 and 64.
    run = RunTool("coftool", {"phase", "--fringes", "1,8,64", "--modulation", rig->dir.File("mod.npy"),
                          rig->dir.File("phase.npy"), rig->scene + "/f1.hxf",
                          rig->scene + "/f8.hxf", rig->scene + "/f64.hxf"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
}

// Checks that errors e are spread as their sigmas s claim. The share within two sigma is taken
// over the image, then by size of sigma and by place, so that a sigma too small in one part and
// too large in another cannot average out. The last check compares the size of sigma with the rms
// error. Both vectors must be row-major maps of kCols by kRows.
void ExpectCalibrated(const std::vector<double>& e, const std::vector<double>& s,
                      const char* what) {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (std::isfinite(e[i]) && std::isfinite(s[i]))
            all.push_back(i);
    }
    // For 640 by 480 pixels, more than 276,480 of the 307,200 must be finite. This also guarantees
    // a non-empty selection for the median and the division below.
    ASSERT_GT(all.size(), e.size() * 9 / 10) << what;
    const double share = Within(e, s, all);
    // Normally distributed errors fall within two sigma about 95.4 % of the time. The upper bound
    // matters as much as the lower: a sigma that is too large would push the share towards 1.
    EXPECT_GE(share, 0.93) << what;
    EXPECT_LE(share, 0.97) << what;
    // Each quarter of the pixels sorted by sigma.
    std::vector<std::size_t> sorted = all;
    // Sorts indices, so e and s stay aligned. The selection holds finite sigmas; a NaN would break
    // the strict ordering that std::sort requires.
    std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return s[a] < s[b]; });
    for (int q = 0; q < 4; ++q) {
        // The product is taken before the division, so the quarters join without gaps when the
        // count is not a multiple of four: 10 pixels split at 0, 2, 5, 7 and 10.
        const std::vector<std::size_t> part(sorted.begin() + q * sorted.size() / 4,
                                            sorted.begin() + (q + 1) * sorted.size() / 4);
        const double w = Within(e, s, part);
        EXPECT_GE(w, 0.92) << what << " quarter " << q;
        EXPECT_LE(w, 0.975) << what << " quarter " << q;
    }
    // The corners (a sixth of each side) and the centre.
    std::vector<std::vector<std::size_t>> regions(5);
    for (std::size_t i : all) {
        // Row-major index: 641 is row 1, column 1.
        const int r = int(i) / kCols, c = int(i) % kCols;
        // Integer division gives corners of 80 rows by 106 columns: rows below 80 or from 400 on,
        // columns below 106 or from 534 on.
        const bool top = r < kRows / 6, bottom = r >= kRows - kRows / 6;
        const bool left = c < kCols / 6, right = c >= kCols - kCols / 6;
        if (top && left) regions[0].push_back(i);
        if (top && right) regions[1].push_back(i);
        if (bottom && left) regions[2].push_back(i);
        if (bottom && right) regions[3].push_back(i);
        // The centre is rows 201 to 279 and columns 268 to 372. Pixels outside the five regions
        // are left to the other checks.
        if (std::abs(r - kRows / 2) < kRows / 12 && std::abs(c - kCols / 2) < kCols / 12)
            regions[4].push_back(i);
    }
    for (std::size_t k = 0; k < regions.size(); ++k) {
        const double w = Within(e, s, regions[k]);
        EXPECT_GE(w, 0.92) << what << " region " << k;
        EXPECT_LE(w, 0.975) << what << " region " << k;
    }
    // The median sigma within a factor 1.5 of the rms error.
    double sum = 0.0;
    // A separate copy, because nth_element reorders what it is given and s must keep matching e.
    std::vector<double> sig;
    for (std::size_t i : all) {
        sum += e[i] * e[i];
        sig.push_back(s[i]);
    }
    std::nth_element(sig.begin(), sig.begin() + long(sig.size() / 2), sig.end());
    // The coverage checks count pixels and do not see how far the outliers lie; the rms error
    // does. A median sigma of 0.04 against an rms of 0.05 gives 0.8, inside the limits of 0.667
    // and 1.5.
    const double ratio = sig[sig.size() / 2] / std::sqrt(sum / double(all.size()));
    EXPECT_GT(ratio, 1 / 1.5) << what;
    EXPECT_LT(ratio, 1.5) << what;
    std::printf("%s: %.4f within 2 sigma, median sigma / rms %.3f\n", what, share, ratio);
}

TEST(Uncertainty, SigmaIsCalibratedAtTwoNoiseLevelsOverTheImage) {
    for (double noise : {0.01, 0.05}) {
        // A new rig for each noise level, so no table, model or map of the first level reaches the
        // second.
        Rig rig;
        MakeRig(&rig, noise);
        if (HasFatalFailure())
            return;
        const std::string truth = rig.scene + "/scene_height.npy";
        // The turns write the same h.npy, e.npy and s.npy, so the maps must be read before the
        // next turn. Without --modulation the sigma has to come from the model of the planes.
        for (bool modulation : {true, false}) {
            std::vector<std::string> args{"apply", rig.table, rig.dir.File("phase.npy"),
                                          rig.dir.File("h.npy"), "--truth", truth, "--errors",
                                          rig.dir.File("e.npy"), "--sigma", rig.dir.File("s.npy")};
            if (modulation) {
                args.push_back("--modulation");
                args.push_back(rig.dir.File("mod.npy"));
            }
            const auto run = RunTool("coftool", args);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            char what[64];
            std::snprintf(what, sizeof what, "%g rad, %s", noise,
                          modulation ? "from the modulation" : "from the planes");
            ExpectCalibrated(ReadNpy(rig.dir.File("e.npy")), ReadNpy(rig.dir.File("s.npy")), what);
        }
    }
}

TEST(Uncertainty, HeightsAboveTheHighestPlaneAreFlagged) {
    // A table from the planes at 0 ... 20 mm; the scene's dome reaches 29.75.
    Rig rig;
    MakeRig(&rig, 0.01);
    if (HasFatalFailure())
        return;
    const std::string low = rig.dir.File("low");
    ASSERT_EQ(::mkdir(low.c_str(), 0700), 0);
    // Copying the first five plane files gives Mirelund a folder that ends at 20 mm, hence the
    // plane count 5 below in place of 8.
    for (int k = 1; k <= 5; ++k) {
        const std::string name = "/plane" + std::to_string(k) + ".txt";
        testsupport::WriteFile(low + name, testsupport::ReadFile(rig.planes + name));
    }
    auto run = mirelundtest::RunMirelund(low, {"low.cof", "640", "480", "5", "3", "15"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The new table needs its own uncertainty model; the one made by MakeRig belongs to the table
    // of eight planes.
    run = RunTool("coftool", {"uncertainty", low, low + "/low.cof", "--intp", "15"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string ply = rig.dir.File("cloud.ply");
    run = RunTool("coftool", {"apply", low + "/low.cof", rig.dir.File("phase.npy"), rig.dir.File("h.npy"),
                          "--sigma", rig.dir.File("s.npy"), "--range", rig.dir.File("r.npy"),
                          "--modulation", rig.dir.File("mod.npy")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto truth = ReadNpy(rig.scene + "/scene_height.npy");
    const auto s = ReadNpy(rig.dir.File("s.npy"));
    const auto range = ReadNpy(rig.dir.File("r.npy"));
    std::size_t above = 0, aboveFlagged = 0, inside = 0, insideFlagged = 0;
    double worst = 0.0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        if (!std::isfinite(s[i]))
            continue;
        // Heights between 20 mm and 20 mm plus three sigma are left out of both groups, since
        // noise alone may put the measured height on either side of the limit. With a sigma of
        // 0.05 mm, counting starts above 20.15 mm.
        if (truth[i] > 20 + 3 * s[i]) {
            ++above;
            aboveFlagged += range[i] != 0 ? 1 : 0;
            // The range map holds a distance, not just a flag. A true height of 24 mm reported as
            // 3.8 outside is off by 0.2.
            worst = std::max(worst, std::fabs(range[i] - (truth[i] - 20)));
        } else if (truth[i] <= 20) {
            ++inside;
            insideFlagged += range[i] != 0 ? 1 : 0;
        }
    }
    // Makes sure the scene really exercises the case; with few or no pixels above the limit the
    // shares below would mean little.
    ASSERT_GT(above, 10000u);
    EXPECT_GE(double(aboveFlagged), 0.99 * double(above));
    EXPECT_LE(double(insideFlagged), 0.01 * double(inside));
    // How far outside: the height above the top plane, to within the
    // extrapolation's own error.
    EXPECT_LT(worst, 1.0);

    // --clip: those heights become NaN; the cloud carries sigma and the flag.
    run = RunTool("coftool", {"apply", low + "/low.cof", rig.dir.File("phase.npy"), ply, "--pixel-size",
                          "0.6", "--clip", "--sigma", rig.dir.File("s2.npy")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string cloud = testsupport::ReadFile(ply);
    // The text runs on to end_header, so this also checks that sigma and the flag are the last
    // properties, in the order the byte offsets below rely on.
    EXPECT_NE(cloud.find("property float quality\nproperty float sigma\nproperty uchar "
                         "out_of_range\nend_header\n"),
              std::string::npos);
    // The first run's sigma and range maps predict how many points --clip must keep: pixels with a
    // finite sigma and a range of zero.
    std::size_t inRange = 0;
    for (std::size_t i = 0; i < truth.size(); ++i)
        inRange += std::isfinite(s[i]) && range[i] == 0 ? 1 : 0;
    // 15 is the length of the text searched for; strtoul stops at the line end after the number.
    const std::size_t vertices =
        std::strtoul(cloud.c_str() + cloud.find("element vertex ") + 15, nullptr, 10);
    EXPECT_EQ(vertices, inRange);
    // Every vertex: x y z, grey, quality, sigma, out_of_range (24 bytes).
    const std::size_t body = cloud.find("end_header\n") + 11;
    // The bytes are 12 for x y z, 3 for grey, 4 for quality, 4 for sigma and 1 for the flag. The
    // reads below depend on this size, so a mismatch ends the test.
    ASSERT_EQ(cloud.size(), body + 24 * vertices);
    for (std::size_t v = 0; v < vertices; v += 997) {
        float quality, sigma;
        // Quality starts at byte 15 and sigma at byte 19, which are not aligned for a float, hence
        // memcpy.
        std::memcpy(&quality, cloud.data() + body + 24 * v + 15, 4);
        std::memcpy(&sigma, cloud.data() + body + 24 * v + 19, 4);
        // Quality is the inverse of sigma: 20 for a sigma of 0.05. The product would hold at any
        // scale, so the next check also sets a floor for sigma.
        EXPECT_NEAR(quality * sigma, 1.0f, 1e-5f);
        EXPECT_GT(sigma, 0.005f);
        EXPECT_EQ(cloud[body + 24 * v + 23], 0);
    }
}

TEST(Uncertainty, MeasureIsPhaseAndApplyInOneGoWithItsRecord) {
    Rig rig;
    MakeRig(&rig, 0.01);
    if (HasFatalFailure())
        return;
    const std::string out = rig.dir.File("measured");
    const std::vector<std::string> recs{rig.scene + "/f1.hxf", rig.scene + "/f8.hxf", rig.scene + "/f64.hxf"};
    // The table path must stay at index 2, as the last part of the test replaces it there.
    std::vector<std::string> args{"measure", "--table", rig.table, "--out-dir", out, "--fringes", "1,8,64",
                                  "--sigma", "--range"};
    args.insert(args.end(), recs.begin(), recs.end());
    auto run = RunTool("coftool", args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Writes the h, s and r maps that both the streamed form and measure are compared with. Its
    // printed report is compared too, so run must not be reassigned before that.
    run = RunTool("coftool", {"apply", rig.table, rig.dir.File("phase.npy"), rig.dir.File("h.npy"), "--modulation",
                              rig.dir.File("mod.npy"), "--sigma", rig.dir.File("s.npy"), "--range",
                              rig.dir.File("r.npy")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The stream writes each map's sigma and range beside its heights, byte
    // for byte the single form's.
    const std::string maps = rig.dir.File("maps"), streamed = rig.dir.File("streamed");
    ASSERT_EQ(::mkdir(maps.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(streamed.c_str(), 0700), 0);
    testsupport::WriteFile(maps + "/p.npy", testsupport::ReadFile(rig.dir.File("phase.npy")));
    // Given a folder of maps, --sigma and --range take no file name: p.npy yields p.sigma.npy and
    // p.range.npy in the output folder.
    auto stream = RunTool("coftool", {"apply", rig.table, maps, "--out-dir", streamed, "--modulation",
                                      rig.dir.File("mod.npy"), "--sigma", "--range"});
    ASSERT_EQ(stream.exitCode, 0) << stream.err;
    for (auto [made, single] : {std::pair{"/p.npy", "h.npy"}, std::pair{"/p.sigma.npy", "s.npy"},
                                std::pair{"/p.range.npy", "r.npy"}}) {
        EXPECT_EQ(testsupport::ReadFile(streamed + made), testsupport::ReadFile(rig.dir.File(single)))
            << made;
    }
    EXPECT_EQ(stream.out, maps + "/p.npy\n" + run.out);
    // Compares the values exactly, without a tolerance. NaN is unequal to itself, so a NaN in
    // either map would fail the check.
    EXPECT_EQ(ReadNpy(out + "/height.npy"), ReadNpy(rig.dir.File("h.npy")));
    EXPECT_EQ(ReadNpy(out + "/sigma.npy"), ReadNpy(rig.dir.File("s.npy")));
    EXPECT_EQ(ReadNpy(out + "/range.npy"), ReadNpy(rig.dir.File("r.npy")));
    EXPECT_EQ(ReadNpy(out + "/modulation.npy"), ReadNpy(rig.dir.File("mod.npy")));
    const std::string record = testsupport::ReadFile(out + "/measure.json");
    const std::string checksum = testsupport::ReadFile(rig.planes + "/surfaces.unc").substr(0, 200);
    // The record names the table by the checksum its model holds.
    const std::size_t at = checksum.find("table ");
    // Finds the end of the line that holds "table " and takes the eight characters before it, the
    // checksum in hexadecimal.
    const std::string sum = checksum.substr(checksum.find('\n', at) - 8, 8);
    EXPECT_NE(record.find("\"table_crc32\": \"" + sum + "\""), std::string::npos) << record;
    // ... the CRC-32 by which coftool's provenance names it.
    run = RunTool("coftool", {"apply", rig.table, rig.dir.File("phase.npy"), rig.dir.File("c.ply"),
                              "--pixel-size", "0.6", "--sigma", rig.dir.File("s3.npy")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(testsupport::ReadFile(rig.dir.File("c.ply")).find("crc32 " + sum + "\n"), std::string::npos);
    EXPECT_NE(record.find("\"fringes\": [1, 8, 64]"), std::string::npos) << record;
    // The planes' own recordings, as re-measured planes: no drift.  A manifest
    // naming a FIFO is refused at once, naming its line.
    const std::string manifest = rig.dir.File("rec/recordings.txt");
    run = RunTool("coftool", {"drift", manifest, rig.table, "--tolerance", "0.02"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Opening a FIFO for reading blocks until a writer appears, and Run waits without a time
    // limit, so a tool that opened it plainly would hang the test. The refusal has to come from
    // looking at the file type.
    ASSERT_EQ(::mkfifo(rig.dir.File("rec/fifo.hxf").c_str(), 0600), 0);
    // The FIFO stands on the second line, which the expected "bad.txt:2:" refers to. Its name is
    // relative to the manifest's folder.
    testsupport::WriteFile(rig.dir.File("rec/bad.txt"), "fringecal-recordings 1\n0 1 fifo.hxf\n");
    run = RunTool("coftool", {"drift", rig.dir.File("rec/bad.txt"), rig.table, "--tolerance", "0.02"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("bad.txt:2:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("FIFO"), std::string::npos) << run.err;

    // An output that is an input is refused, the input kept.
    const std::string table = out + "/height.npy";
    // Puts a copy of the table where measure writes its heights, so the next run has the same path
    // as input and output.
    testsupport::WriteFile(table, testsupport::ReadFile(rig.table));
    args[2] = table;
    run = RunTool("coftool", args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("not replaced"), std::string::npos) << run.err;
    EXPECT_EQ(testsupport::ReadFile(table), testsupport::ReadFile(rig.table));
}

// "KEY VALUE" of a line of coftool's output that starts with the key.
double Figure(const std::string& out, const std::string& key) {
    const std::size_t at = out.find(key);
    // strtod skips leading blanks and stops at the unit. A missing key gives NaN, which fails the
    // comparisons made with the result, so a changed report cannot pass.
    return at == std::string::npos ? std::nan("") : std::strtod(out.c_str() + at + key.size(), nullptr);
}

// Reads rows of x, y, phase and height until something is not a number. A missing file gives no
// rows.
std::vector<std::vector<double>> Samples(const std::string& path) {
    std::istringstream in(testsupport::ReadFile(path));
    std::vector<std::vector<double>> rows;
    double x, y, phase, height;
    while (in >> x >> y >> phase >> height)
        rows.push_back({x, y, phase, height});
    return rows;
}

TEST(Uncertainty, DriftOfTheProjectorsPhaseFailsAndIsUpdated) {
    testsupport::TempDir dir;
    // Makes one simulated data set in its own folder. An ASSERT here leaves just the lambda, so
    // the test checks HasFatalFailure after the four calls. The arguments are taken by value
    // because --out is appended.
    auto gen = [&](const std::string& out, std::vector<std::string> more) {
        ASSERT_EQ(::mkdir(dir.File(out).c_str(), 0700), 0);
        // Makes the folder named after --scene before planegen runs. The bound i + 1 keeps the
        // lookup of the value inside the vector and also holds for an empty list.
        for (std::size_t i = 0; i + 1 < more.size(); ++i) {
            if (more[i] == "--scene") {
                ASSERT_EQ(::mkdir(more[i + 1].c_str(), 0700), 0);
            }
        }
        more.insert(more.end(), {"--out", dir.File(out)});
        const auto run = RunTool("planegen", more);
        ASSERT_EQ(run.exitCode, 0) << run.err;
    };
    gen("base", {"--phase-noise", "0.01", "--scene", dir.File("scene")});
    // Two planes with another noise seed and no offset: the case in which drift must pass.
    gen("again", {"--heights", "0,35", "--phase-noise", "0.01", "--seed", "9"});
    // The same heights, noise and seed as the set before, so the planes differ by the offset of
    // 0.05 rad alone.
    gen("moved", {"--heights", "0,35", "--phase-noise", "0.01", "--seed", "9", "--phase-offset", "0.05",
                  "--scene", dir.File("movedscene")});
    gen("slope", {"--heights", "0,0.1,35,35.1"});  // noise-free: dh/dphi of the simulator
    if (HasFatalFailure())
        return;
    auto run = mirelundtest::RunMirelund(dir.File("base"), {"surfaces.cof", "640", "480", "8", "3", "15"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string table = dir.File("base/surfaces.cof");
    ASSERT_EQ(RunTool("coftool", {"uncertainty", dir.File("base"), table, "--intp", "15"}).exitCode, 0);
    const std::string history = dir.File("history.txt");

    run = RunTool("coftool", {"drift", dir.File("again"), table, "--tolerance", "0.05", "--history", history});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("verdict  pass"), std::string::npos) << run.out;

    const std::string updated = dir.File("updated.cof");
    run = RunTool("coftool", {"drift", dir.File("moved"), table, "--tolerance", "0.05", "--history", history,
                              "--update", updated});
    // A failed verdict exits with 1, yet the updated table is still written, as the later steps
    // use it.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("verdict  FAIL"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("a phase offset"), std::string::npos) << run.out;
    // The simulated bias: 0.05 rad times the simulator's dh/dphi at the samples.
    double simulated = 0.0;
    std::size_t count = 0;
    // Planes 1 and 2 lie at 0 and 0.1 mm, planes 3 and 4 at 35 and 35.1 mm: two pairs, 0.1 mm
    // apart, at the heights of the drift planes.
    for (int k : {1, 3}) {
        const auto lo = Samples(dir.File("slope/plane" + std::to_string(k) + ".txt"));
        const auto hi = Samples(dir.File("slope/plane" + std::to_string(k + 1) + ".txt"));
        // Samples are paired by their position in the files, so both must hold the same number.
        ASSERT_EQ(lo.size(), hi.size());
        for (std::size_t i = 0; i < lo.size(); ++i, ++count)
            simulated += 0.05 * 0.1 / (hi[i][2] - lo[i][2]);
    }
    simulated /= double(count);
    const double bias = Figure(run.out, "table    bias ");
    // The expected value is signed, so a bias of the right size in the wrong direction fails as
    // well.
    EXPECT_NEAR(bias, simulated, 0.1 * std::fabs(simulated)) << run.out;
    std::printf("drift bias %.4f mm, simulated %.4f mm\n", bias, simulated);
    EXPECT_TRUE(testsupport::FileExists(dir.File("updated.unc")));

    // The same moved planes against the updated table: the correction must take the drift away.
    // This is the third run that adds to the history.
    run = RunTool("coftool", {"drift", dir.File("moved"), updated, "--tolerance", "0.05", "--history", history});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

    // The object measured with the moved projector: the updated table's error
    // against the undrifted table's on the undrifted object.
    run = RunTool("coftool", {"apply", table, dir.File("scene/scene_phase.npy"), dir.File("h.npy"), "--truth",
                              dir.File("scene/scene_height.npy")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Taken before run is reassigned. The second apply overwrites h.npy, which does no harm
    // because the comparison uses the printed figures.
    const double before = Figure(run.out, "rms error");
    run = RunTool("coftool", {"apply", updated, dir.File("movedscene/scene_phase.npy"), dir.File("h.npy"),
                              "--truth", dir.File("movedscene/scene_height.npy"), "--sigma", dir.File("s.npy")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const double after = Figure(run.out, "rms error");
    EXPECT_LT(after, 1.1 * before) << before << " " << after;
    std::printf("object rms: undrifted table %.4f mm, updated table on the drifted rig %.4f mm\n", before, after);

    // The history: three lines, drawn as a trend.
    const std::string text = testsupport::ReadFile(history);
    // Three newlines come from the three drift runs; the fourth ends a line that is not a run's.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_NE(text.find(" fail "), std::string::npos);
    run = RunTool("coftool", {"drift", "--history", history, "--plot", dir.File("trend.png")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // A PNG file begins with the byte 0x89 followed by these three letters.
    EXPECT_EQ(testsupport::ReadFile(dir.File("trend.png")).substr(1, 3), "PNG");
    // A history that is a planted link is not written through.
    const std::string link = dir.File("link.txt");
    testsupport::WriteFile(dir.File("other.txt"), "keep\n");
    ASSERT_EQ(::symlink(dir.File("other.txt").c_str(), link.c_str()), 0);
    run = RunTool("coftool", {"drift", dir.File("again"), table, "--tolerance", "0.05", "--history", link});
    // The same planes and table passed above, so the exit code of 1 comes from the link and not
    // from the verdict.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("symbolic link"), std::string::npos) << run.err;
    EXPECT_EQ(testsupport::ReadFile(dir.File("other.txt")), "keep\n");
    // The update never replaces an input.
    run = RunTool("coftool", {"drift", dir.File("moved"), table, "--tolerance", "0.05", "--update", table});
    EXPECT_EQ(run.exitCode, 1);
    // The moved planes exit with 1 for their verdict alone, so it is the message that shows the
    // update was refused.
    EXPECT_NE(run.err.find("not replaced"), std::string::npos) << run.err;
}

}  // namespace
