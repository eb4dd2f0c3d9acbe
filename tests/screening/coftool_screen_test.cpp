// coftool screen's command line: its report, the cleaned files it writes, and
// the inputs it refuses before writing anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

std::string Bin(const std::string& name) {
    return testsupport::BinDir() + "/" + name;
}

// planegen's planes (160 x 120, a sample every 8 pixels: 300 a plane) in
// dir/in.
std::string MakePlanes(const TempDir& dir) {
    // The folder is made before planegen runs with it as --out. 160 / 8 = 20 columns and 120 / 8 =
    // 15 rows give the 300 samples a plane, 1200 over the four planes.
    const std::string in = dir.File("in");
    std::filesystem::create_directories(in);
    const ProcessResult r =
        testsupport::Run({Bin("planegen"), "--size", "160x120", "--spacing", "8", "--planes", "4",
                          "--phase-noise", "0.01", "--out", in});
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot
    // stand in a function that returns a string.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return in;
}

// The lines of a file, with line n (from 1) changed by edit.
void EditLine(const std::string& path, int n,
              const std::function<std::string(double, double, double, double)>& edit) {
    // The whole text is in memory before the same path is written again at the end. An n past the
    // last line changes nothing and raises no error, so callers must name a line that exists.
    std::istringstream in(testsupport::ReadFile(path));
    std::string line, text;
    for (int k = 1; std::getline(in, line); ++k) {
        if (k == n) {
            double x, y, phase, z;
            std::istringstream(line) >> x >> y >> phase >> z;
            line = edit(x, y, phase, z);
        }
        // getline strips the newline, so it is put back here; a last line without one gains it.
        text += line + "\n";
    }
    testsupport::WriteFile(path, text);
}

// The numbers of a plane file as the builder converts them, to float.
std::vector<float> Floats(const std::string& text) {
    std::istringstream in(text);
    std::vector<float> values;
    std::string token;
    // Splitting at white space ignores line ends, so two files compare equal when their numbers
    // do, however they are spelled: 0.50 and 0.5 give the same float.
    while (in >> token)
        values.push_back(std::strtof(token.c_str(), nullptr));
    return values;
}

// One line of a plane file, without its newline, which EditLine adds. Nine significant digits are
// enough to bring a float back exactly.
std::string Sample(double x, double y, double phase, double z) {
    char text[128];
    std::snprintf(text, sizeof text, "%.9g %.9g %.9g %.9g", x, y, phase, z);
    return text;
}

TEST(CoftoolScreen, ReportsEachRepairedOrDroppedSampleByItsLineAndWritesCleanedFiles) {
    TempDir dir;
    const std::string in = MakePlanes(dir);
    EditLine(in + "/plane2.txt", 7, [](double x, double y, double p, double z) {
        // The shift is -4 pi = -12.566 rad, hence the residual starting with -12. and the repair
        // of +2 x 2 pi expected below.
        return Sample(x, y, p - 4 * M_PI, z);  // two fringes too few
    });
    EditLine(in + "/plane2.txt", 50, [](double x, double y, double p, double z) {
        // 2.5 rad is nearer to no shift than to a whole 2 pi (6.28), so no fringe repair fits and
        // the sample is expected to be dropped.
        return Sample(x, y, p + 2.5, z);  // a spike
    });
    const std::string out = dir.File("out");
    const ProcessResult r = testsupport::Run(
        {Bin("coftool"), "screen", in, out, "--intp", "15", "--json", dir.File("s.json")});
    // ASSERT stops the test here, since the checks below need the report and the files of a
    // successful run.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(in + "/plane2.txt: 300 samples, scale 0.01"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("298 kept, 1 repaired, 1 dropped"), std::string::npos) << r.out;
    // Only the leading digits of the residual are compared, so the phase noise of 0.01 rad cannot
    // break the match.
    EXPECT_NE(r.out.find("  line 7       fringe-order residual  -12."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(repaired by +2 x 2 pi)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  line 50      outlier      residual    2."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("all: 1200 samples in 4 plane files, 1198 kept, 1 repaired, 1 dropped"),
              std::string::npos)
        << r.out;
    // The cleaned files: the others the same samples as read (as floats), plane 2
    // repaired and one sample shorter.
    EXPECT_EQ(Floats(testsupport::ReadFile(out + "/plane1.txt")),
              Floats(testsupport::ReadFile(in + "/plane1.txt")));
    const std::string cleaned = testsupport::ReadFile(out + "/plane2.txt");
    // One line a sample: 300 less the dropped one. The repaired sample keeps its line.
    EXPECT_EQ(std::count(cleaned.begin(), cleaned.end(), '\n'), 299);
    const std::string json = testsupport::ReadFile(dir.File("s.json"));
    // rfind with position 0 can match only at the start, so this tests how the report begins
    // without searching the rest.
    EXPECT_EQ(json.rfind("{\"kind\": \"fringecal-screen\", \"version\": 1, \"intp\": 15", 0), 0u)
        << json;
    EXPECT_NE(json.find("{\"line\": 7, \"sample\": 7, "), std::string::npos) << json;
    EXPECT_NE(json.find("\"kind\": \"fringe-order\", \"residual\": -12."), std::string::npos);
    // The JSON gives the error found, -2 cycles, while the text report gives the correction, +2;
    // the signs are opposite on purpose of the two expectations.
    EXPECT_NE(json.find("\"cycles\": -2}"), std::string::npos) << json;
}

// Each case spoils a fresh set of planes in its own way, then expects exit code 1, an empty
// standard output, the reason on standard error and no cleaned file.
TEST(CoftoolScreen, RefusesWhatTheBuilderWouldNotReadWholeAndWritesNothing) {
    struct Case {
        const char* name;
        // Run after the planes are made and before coftool starts. It gets the output path too,
        // because the hard link case has to prepare that folder.
        std::function<void(const std::string& in, const std::string& out)> spoil;
        // A part of the expected message, looked up anywhere in standard error, so the temporary
        // folder's path need not be known.
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a header line",
         [](const std::string& in, const std::string&) {
             testsupport::WriteFile(in + "/plane3.txt",
                                    "x y phase z\n" + testsupport::ReadFile(in + "/plane3.txt"));
         },
         "plane3.txt: line 1 holds 'x', not a number: the builder reads no further (0 samples "
         "before it)"},
        {"commas",
         [](const std::string& in, const std::string&) {
             // Without blanks the line is a single word, which is why the message quotes all of it
             // and not just the first 0.
             testsupport::WriteFile(in + "/plane1.txt", "0,0,1.5,5\n");
         },
         "plane1.txt: line 1 holds '0,0,1.5,5', not a number"},
        {"an empty file",
         [](const std::string& in, const std::string&) {
             testsupport::WriteFile(in + "/plane4.txt", "");
         },
         "plane4.txt: cannot be screened: 0 samples for a surface of 21 terms"},
        {"a folder as a plane",
         [](const std::string& in, const std::string&) {
             // The file has to go first: a directory cannot be created under a name that a file
             // still holds.
             std::filesystem::remove(in + "/plane2.txt");
             std::filesystem::create_directory(in + "/plane2.txt");
         },
         "plane2.txt is not a regular file"},
        {"no planes",
         [](const std::string& in, const std::string&) { std::filesystem::remove_all(in); },
         "Error opening file: "},
        {"an output that is an input (a hard link)",
         [](const std::string& in, const std::string& out) {
             // The output folder does not exist yet, and a link needs its parent folder. The two
             // paths then differ but name one file, so comparing path names would not reveal the
             // clash.
             std::filesystem::create_directories(out);
             std::filesystem::create_hard_link(in + "/plane2.txt", out + "/plane2.txt");
         },
         "plane2.txt is the input "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = MakePlanes(dir);
        const std::string out = dir.File("out");
        c.spoil(in, out);
        // The empty string stands for a plane2.txt that is not there, as when all planes are
        // removed, and turns off the comparison at the end of the loop.
        const std::string before = testsupport::FileExists(in + "/plane2.txt")
                                       ? testsupport::ReadFile(in + "/plane2.txt")
                                       : "";
        const ProcessResult r = testsupport::Run({Bin("coftool"), "screen", in, out});
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // plane1.txt must be absent even when the fault sits in plane 3 or 4, so all inputs have
        // to be checked before the first output is written.
        EXPECT_FALSE(testsupport::FileExists(out + "/plane1.txt"));
        if (!before.empty()) {
            // This matters most for the hard link, where writing the output would overwrite the
            // input.
            EXPECT_EQ(testsupport::ReadFile(in + "/plane2.txt"), before);
        }
    }
    // The same folder for both.
    TempDir dir;
    const std::string in = MakePlanes(dir);
    const ProcessResult same = testsupport::Run({Bin("coftool"), "screen", in, in});
    EXPECT_EQ(same.exitCode, 1);
    EXPECT_NE(same.err.find("plane1.txt: not replaced"), std::string::npos) << same.err;
    const ProcessResult usage = testsupport::Run({Bin("coftool"), "screen", in});
    // Exit code 2 marks a wrong command line, here a missing output folder and below an --intp of
    // 0; code 1 is for inputs or outputs that are refused.
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(testsupport::Run({Bin("coftool"), "screen", in, "x", "--intp", "0"}).exitCode, 2);
}

}  // namespace
