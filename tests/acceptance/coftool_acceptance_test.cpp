// coftool's spheres, flatness and acceptance commands: their command lines,
// the forms of cloud they read, their outputs and exit statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "npy.h"
#include "testsupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// Runs the built program as a process of its own, with its path as the first argument, so the
// tests see just what a user sees: exit status, standard output and error output.
ProcessResult Coftool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::BinDir() + "/coftool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv);
}

// A 20 mm sphere centred at (2, -1, 12) above the plane z = 1, seen from
// above on a 0.5 mm grid: N x 3 points.
std::vector<float> SpherePoints() {
    std::vector<float> v;
    // Steps of 0.5 are exact in binary, so both ends are reached: 101 values each way, 10201
    // points in all.
    for (double y = -25; y <= 25; y += 0.5) {
        for (double x = -25; x <= 25; x += 0.5) {
            const double rho2 = (x - 2) * (x - 2) + (y + 1) * (y + 1);
            // Within 10 mm of the axis the upper half of the sphere hides the plane: z is 22 at
            // the top, over (2, -1), and nears 12 at the rim. From a squared distance of 100 on,
            // the point lies on the plane.
            const double z = rho2 < 100 ? 12 + std::sqrt(100 - rho2) : 1.0;
            v.insert(v.end(), {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
        }
    }
    return v;
}

// The length of xyz must be a multiple of 3. An ASSERT here leaves only this function, so after a
// failed write the test goes on and fails again at the command.
void WriteCloud(const std::string& path, const std::vector<float>& xyz) {
    npy::Array a;
    a.type = npy::DType::Float32;
    a.shape = {xyz.size() / 3, 3};
    a.data.resize(xyz.size() * 4);
    std::memcpy(a.data.data(), xyz.data(), a.data.size());
    std::string error;
    ASSERT_TRUE(npy::Write(path, a, &error)) << error;
}

// The raw floats follow the header's last newline directly. They are copied in the machine's own
// byte order, so the header's "little_endian" holds only on a little-endian machine.
std::string Ply(const std::vector<float>& xyz) {
    std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                        std::to_string(xyz.size() / 3) +
                        "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    bytes.append(reinterpret_cast<const char*>(xyz.data()), xyz.size() * 4);
    return bytes;
}

TEST(CoftoolSpheres, ReadsNpyAndPlyAndWritesTheFiguresAndThePointsUsed) {
    TempDir dir;
    const std::vector<float> xyz = SpherePoints();
    WriteCloud(dir.File("s.npy"), xyz);
    testsupport::WriteFile(dir.File("s.ply"), Ply(xyz));
    // Both forms hold the same floats, so one set of expectations serves for both. The second pass
    // writes over the outputs of the first.
    for (const char* name : {"s.npy", "s.ply"}) {
        SCOPED_TRACE(name);
        const ProcessResult r = Coftool({"spheres", dir.File(name), "--diameter", "20", "--json",
                                         dir.File("s.json"), "--used", dir.File("used.npy")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("1 sphere of nominal diameter 20"), std::string::npos) << r.out;
        const std::string json = testsupport::ReadFile(dir.File("s.json"));
        // A search from the end that starts at position 0 can match only there, so this is a test
        // for how the text begins. The same form is used in the tests below.
        EXPECT_EQ(json.rfind("{\"kind\": \"fringecal-spheres\", \"version\": 1, \"spheres\": "
                             "[{\"centre\": [2",
                             0),
                  0u)
            << json;
        EXPECT_EQ(json.find("spacing_error"), std::string::npos);
        npy::Array used;
        std::string error;
        ASSERT_TRUE(npy::Read(dir.File("used.npy"), &used, &error)) << error;
        ASSERT_EQ(used.type, npy::DType::Float64);
        ASSERT_EQ(used.shape.size(), 2u);
        EXPECT_EQ(used.shape[1], 4u);
        // Every point used lies on the sphere and carries its index 0.
        for (std::size_t k = 0; k < used.shape[0]; ++k) {
            double p[4];
            // A row is four doubles, x, y, z and the sphere's index, hence 32 bytes. Copying them
            // out avoids reading doubles through a pointer to bytes.
            std::memcpy(p, used.data.data() + 32 * k, 32);
            ASSERT_NEAR(std::sqrt((p[0] - 2) * (p[0] - 2) + (p[1] + 1) * (p[1] + 1) +
                                  (p[2] - 12) * (p[2] - 12)),
                        10.0, 1e-4);
            ASSERT_EQ(p[3], 0.0);
        }
        const std::string points = "\"points\": " + std::to_string(used.shape[0]);
        EXPECT_NE(json.find(points), std::string::npos) << json;
    }
}

TEST(CoftoolSpheres, RefusesBadCommandLinesWithStatus2) {
    // No c.npy is written, so the status of 2 has to come from the command line alone; a run that
    // fails later ends with 1 in the other tests. The cases cover a missing diameter, values out
    // of range, options that don't go together, a missing cloud or plan, and a spheres option
    // given to flatness.
    const std::vector<std::vector<std::string>> cases = {
        {"spheres", "c.npy"},
        {"spheres", "c.npy", "--diameter", "-3"},
        {"spheres", "c.npy", "--diameter", "20", "--distance", "60", "--count", "3"},
        {"spheres", "c.npy", "--diameter", "20", "--count", "0"},
        {"spheres", "c.npy", "--diameter", "20", "--rim", "120"},
        {"spheres", "--diameter", "20"},
        {"flatness"},
        {"flatness", "c.npy", "--diameter", "20"},
        {"acceptance"},
    };
    for (const auto& args : cases) {
        const ProcessResult r = Coftool(args);
        EXPECT_EQ(r.exitCode, 2) << args.back() << ": " << r.err;
    }
}

TEST(CoftoolSpheres, SaysWhyNoSphereIsThere) {
    TempDir dir;
    std::vector<float> plane;
    // A flat grid of 50 by 40 points, 0.5 apart at z = 3: enough points for a fit, but no sphere
    // among them.
    for (int k = 0; k < 2000; ++k)
        plane.insert(plane.end(), {0.5f * (k % 50), 0.5f * static_cast<float>(k / 50), 3.0f});
    WriteCloud(dir.File("plane.npy"), plane);
    WriteCloud(dir.File("three.npy"), {0, 0, 1, 1, 0, 0, 0, 1, 0});
    ProcessResult r = Coftool({"spheres", dir.File("plane.npy"), "--diameter", "20"});
    EXPECT_EQ(r.exitCode, 1);
    // Without --count one sphere is asked for, so finding none is an error that names both
    // numbers.
    EXPECT_NE(r.err.find("found 0 spheres of diameter 20.000 where 1 were asked for"),
              std::string::npos)
        << r.err;
    r = Coftool({"spheres", dir.File("three.npy"), "--diameter", "20"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("a sphere fit needs at least 4 points, 3 were given"), std::string::npos)
        << r.err;
    // The same three points that are too few for a sphere fix a plane exactly, so the flatness is
    // 0 and no point is left out.
    r = Coftool({"flatness", dir.File("three.npy")});
    EXPECT_EQ(r.exitCode, 0) << r.err;  // three points make a plane
    EXPECT_NE(r.out.find("flatness F 0.0000 over 3 points, 0 left out"), std::string::npos)
        << r.out;
}

TEST(CoftoolSpheres, NeverReplacesItsInput) {
    TempDir dir;
    WriteCloud(dir.File("s.npy"), SpherePoints());
    const std::string before = testsupport::ReadFile(dir.File("s.npy"));
    // Each output option in turn is pointed at the cloud being read. The file is compared once,
    // after the last run, since a write by any of the runs would still show then.
    for (const char* option : {"--json", "--used"}) {
        const ProcessResult r =
            Coftool({"spheres", dir.File("s.npy"), "--diameter", "20", option, dir.File("s.npy")});
        EXPECT_EQ(r.exitCode, 1) << option;
        EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
    }
    const ProcessResult r = Coftool({"flatness", dir.File("s.npy"), "--used", dir.File("s.npy")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(testsupport::ReadFile(dir.File("s.npy")), before);
}

TEST(CoftoolAcceptance, ExitsWith1BeyondALimitOrWhenAPositionCannotBeMeasured) {
    TempDir dir;
    WriteCloud(dir.File("s.npy"), SpherePoints());
    std::vector<float> tilted;
    for (int k = 0; k < 2500; ++k) {
        const float x = static_cast<float>(k % 50), y = static_cast<float>(k / 50);
        // A plate bent by 0.1 mm along its length.
        tilted.insert(tilted.end(), {x, y, 0.02f * x + 0.1f * (x / 49) * (x / 49)});
    }
    WriteCloud(dir.File("p.npy"), tilted);
    const std::string head = "fringecal-plan 1\nlimit PF 0.01\nlimit PS 0.01\n";
    testsupport::WriteFile(dir.File("ok.plan"), head + "limit F 0.1\nsphere 20 s.npy\nplate p.npy\n");
    testsupport::WriteFile(dir.File("flat.plan"), head + "limit F 0.01\nsphere 20 s.npy\nplate p.npy\n");
    // No file of this name is written, so the plan itself can be read and only its one position
    // fails.
    testsupport::WriteFile(dir.File("lost.plan"), head + "sphere 20 nothing.npy\n");
    // The shared head is left out so that the faulty line is the second, the number the message
    // has to give.
    testsupport::WriteFile(dir.File("bad.plan"), "fringecal-plan 1\nsphere 20\n");

    ProcessResult r = Coftool({"acceptance", dir.File("ok.plan"), "--json", dir.File("a.json")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verdict: pass"), std::string::npos) << r.out;
    const std::string json = testsupport::ReadFile(dir.File("a.json"));
    // The plan sets no limit for SD, which appears as null and not as 0, a limit that could be
    // set.
    EXPECT_EQ(json.rfind("{\"kind\": \"fringecal-acceptance\", \"version\": 1, \"pass\": true, "
                         "\"limits\": {\"PF\": 0.01, \"PS\": 0.01, \"SD\": null, \"F\": 0.1}",
                         0),
              0u)
        << json;

    // The clouds are those of the passing plan and only the limit for F is tighter, so the sphere
    // still passes and 1 of 2 positions fails.
    r = Coftool({"acceptance", dir.File("flat.plan")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("plate    p.npy"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BEYOND"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("verdict: FAIL (1 of 2 positions"), std::string::npos) << r.out;

    // A position that can't be measured is part of the report on standard output and fails the
    // run. A plan that can't be read, as in the next run, is an error on the error output.
    r = Coftool({"acceptance", dir.File("lost.plan")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("not measured: cannot open"), std::string::npos) << r.out;

    r = Coftool({"acceptance", dir.File("bad.plan")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.plan, line 2: the line names no cloud"), std::string::npos) << r.err;

    // The cloud is named only inside the plan, not on the command line, and must still be
    // recognised as an input.
    r = Coftool({"acceptance", dir.File("ok.plan"), "--json", dir.File("s.npy")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
}

// --history: a line a run, the runs counted; a file that is no history, or
// is an input, is left alone and nothing is measured.
TEST(CoftoolAcceptance, AppendsARunToItsHistory) {
    TempDir dir;
    WriteCloud(dir.File("s.npy"), SpherePoints());
    testsupport::WriteFile(dir.File("ok.plan"), "fringecal-plan 1\nlimit PS 0.01\nsphere 20 s.npy\n");
    // A limit of 0 makes the second run fail, so the history gets one line of each verdict.
    testsupport::WriteFile(dir.File("tight.plan"), "fringecal-plan 1\nlimit PF 0\nsphere 20 s.npy\n");
    const std::string history = dir.File("history.txt");

    ProcessResult r = Coftool({"acceptance", dir.File("ok.plan"), "--history", history});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("history " + history + ": run 1 appended\n"), std::string::npos) << r.out;
    r = Coftool({"acceptance", dir.File("tight.plan"), "--history", history});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The line for the run before begins with the first digits of its year and must end with that
    // run's verdict, pass, although this run itself fails.
    EXPECT_NE(r.out.find(": run 2 appended (the one before: 20"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", pass)\n"), std::string::npos) << r.out;
    const std::string text = testsupport::ReadFile(history);
    ASSERT_EQ(text.rfind("fringecal-history 1\n", 0), 0u) << text;
    // The two offsets are the starts of the first and second run's lines, each one past a newline;
    // the heading takes the line before them.
    const std::size_t first = text.find('\n') + 1, second = text.find('\n', first) + 1;
    // The first 20 characters differ from run to run and are skipped. Since the match is tied to
    // the place right after them, it also fails if they take more or less room.
    EXPECT_EQ(text.substr(first + 20, second - first - 20).rfind(" acceptance pass 1 ", 0), 0u) << text;
    // Cuts out the end of the first run's line: 5 characters for the two dashes and their spaces,
    // the plan's path, and 1 for the newline, hence the 6.
    EXPECT_EQ(text.substr(second - dir.File("ok.plan").size() - 6, dir.File("ok.plan").size() + 6),
              " - - " + dir.File("ok.plan") + "\n")
        << text;  // PF PS SD F: a sphere's PF and PS only
    EXPECT_EQ(text.substr(second + 20).rfind(" acceptance fail 1 ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - dir.File("tight.plan").size() - 1), dir.File("tight.plan") + "\n");

    testsupport::WriteFile(dir.File("notes.txt"), "my notes\n");
    // A text without the heading, the plan and the cloud it names: each is a file that appending
    // would spoil.
    for (const std::string& other : {dir.File("notes.txt"), dir.File("ok.plan"), dir.File("s.npy")}) {
        SCOPED_TRACE(other);
        const std::string before = testsupport::ReadFile(other);
        r = Coftool({"acceptance", dir.File("ok.plan"), "--history", other});
        // This plan passed with status 0 above, so the 1 can come only from the refused history.
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(other), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::ReadFile(other), before);
    }
}

}  // namespace
