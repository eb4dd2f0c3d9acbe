// Mirelund in GNU Octave and in our host: the same calls on the same plane
// files print the same text and write the same files, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mirelundrun.h"
#include "testsupport.h"

namespace {

using testsupport::ReadFile;

// One row of the comparison. The folder name is also a key: it picks the number of planes and the
// expected exit status in the test below. mexrunArgs and octaveArgs hold the same argument list in
// two spellings, so they must be changed together.
struct Call {
    const char* folder;
    std::vector<std::string> mexrunArgs;
    const char* octaveArgs;
    // An empty list skips the comparison of contents only; the names in the two folders are
    // compared for every call.
    std::vector<std::string> files;  // written by the call, compared
};

// Writes the sample planes of a small setup (same geometry as the full-size
// default) into folder with planegen.
void Generate(const std::string& folder, int planes) {
    std::filesystem::create_directories(folder);
    // The fixed seed makes the noise repeat, so two folders generated by separate runs hold the
    // same planes. The byte comparison depends on that.
    const auto result =
        testsupport::Run({testsupport::BinDir() + "/planegen", "--size", "64x48", "--camera-focal",
                          "80", "--planes", std::to_string(planes), "--spacing", "6",
                          "--phase-noise", "0.01", "--seed", "7", "--out", folder});
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

TEST(MirelundOctave, OctaveAndOurHostGiveTheSameTextAndFiles) {
    REQUIRE_TOOL(testsupport::HaveProgram("octave-cli"), "octave-cli");
    REQUIRE_TOOL(testsupport::FileExists(testsupport::OctaveMexDir() + "/Mirelund.mex"),
                 "the Octave build of Mirelund");

    // Only "full" is complete and consistent with its planes. "syntax" leaves out the last
    // argument, "missing" asks for 3 planes where 2 exist, "truncated" passes fractions and a
    // negative plane count, "refused" asks for order 3 from 2 planes, and "notext" has a number
    // where the path belongs.
    const std::vector<Call> calls = {
        {"full",
         {"surfaces.cof", "64", "48", "4", "3", "6"},
         "'surfaces.cof', 64, 48, 4, 3, 6",
         {"surfaces.cof", "surfaces.err"}},
        {"syntax", {"surfaces.cof", "64", "48", "4", "3"}, "'surfaces.cof', 64, 48, 4, 3", {}},
        {"missing", {"m.cof", "16", "12", "3", "2", "3"}, "'m.cof', 16, 12, 3, 2, 3", {"m.err"}},
        {"truncated",
         {"t.cof", "9.9", "7.9", "-2.9", "1.9", "3.9"},
         "'t.cof', 9.9, 7.9, -2.9, 1.9, 3.9",
         {"t.cof", "t.err"}},
        {"refused", {"r.cof", "8", "6", "2", "3", "3"}, "'r.cof', 8, 6, 2, 3, 3", {}},
        {"notext", {"7", "8", "6", "2", "1", "3"}, "7, 8, 6, 2, 1, 3", {}},
    };

    testsupport::TempDir dir;
    // Each host gets its own tree, so neither reads or overwrites what the other wrote.
    const std::string ours = dir.File("ours");
    const std::string octave = dir.File("octave");
    std::string ourText;
    // All calls go into one script for a single Octave process, so its output is the calls' texts
    // in sequence, which ourText must match in the same order.
    std::string script = "addpath('" + testsupport::OctaveMexDir() + "');\n";
    for (const Call& call : calls) {
        const int planes = std::string(call.folder) == "missing" ? 2 : 4;
        Generate(ours + "/" + call.folder, planes);
        Generate(octave + "/" + call.folder, planes);
        const auto result = mirelundtest::RunMirelund(ours + "/" + call.folder, call.mexrunArgs);
        // Only the full run builds a table; mexrun says so in its exit status.
        ASSERT_EQ(result.exitCode, std::string(call.folder) == "full" ? 0 : 1) << result.err;
        ourText += result.out;
        // The semicolon after the call keeps Octave from echoing a returned value, which would add
        // text that our host does not print.
        script += "cd('" + octave + "/" + call.folder + "'); Mirelund(" + call.octaveArgs + ");\n";
    }

    const auto result = testsupport::Run(
        {"octave-cli", "--no-gui", "--norc", "--quiet", "--no-window-system", "--eval", script});
    // An error raised in Octave would end the script with a nonzero status, so this also shows
    // that the failing calls return normally.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, ourText);
    // Guards against two texts that agree only because neither run got as far as writing a table.
    EXPECT_NE(ourText.find("Writing coefficients to file: surfaces.cof\n"), std::string::npos);

    for (const Call& call : calls) {
        SCOPED_TRACE(call.folder);
        EXPECT_EQ(mirelundtest::FolderNames(ours + "/" + call.folder),
                  mirelundtest::FolderNames(octave + "/" + call.folder));
        for (const std::string& name : call.files) {
            const std::string a = ReadFile(ours + "/" + call.folder + "/" + name);
            // Without this check two empty files would pass as equal.
            EXPECT_FALSE(a.empty()) << name;
            EXPECT_TRUE(a == ReadFile(octave + "/" + call.folder + "/" + name)) << name;
        }
    }
}

TEST(MirelundOctave, ANumberIsElementZeroOfADoubleArray) {
    REQUIRE_TOOL(testsupport::HaveProgram("octave-cli"), "octave-cli");
    REQUIRE_TOOL(testsupport::FileExists(testsupport::OctaveMexDir() + "/Mirelund.mex"),
                 "the Octave build of Mirelund");
    struct Case {
        const char* arguments;  // after the path
        const char* printed;    // the line after the banner
    };
    // No planes: the values show in the expectation line, and nothing is read.
    const char* taken = "Expecting 0 phase and height files. Table dimension: 8x6";
    // The accepted cases all come down to 8, 6 and 0: 8.9 loses its fraction, [6 7] gives 6, the
    // matrix gives its first element 8, and [0 4] + 2i gives the real part 0. The others are
    // empty, NaN or of another class than double.
    const std::vector<Case> cases = {
        {"complex(8.9, 0), 6, 0, 1, 3", taken},
        {"8, [6 7], 0, 1, 3", taken},
        {"[8 2; 1 3], 6, 0, 1, 3", taken},
        {"8, 6, [0 4] + 2i, 1, 3", taken},
        {"8, 6, [], 1, 3", "Argument 4 (no_img) must be a number (a non-empty double array)"},
        {"8, 6, 0, 1, zeros(1, 0)",
         "Argument 6 (intp_order) must be a number (a non-empty double array)"},
        {"8, NaN, 0, 1, 3",
         "Argument 3 (height) must be a finite number within the int range, not nan"},
        {"8, 6, 0, uint8(1), 3", "Argument 5 (order) must be a number (a non-empty double array)"},
        {"single(8), 6, 0, 1, 3",
         "Argument 2 (width) must be a number (a non-empty double array)"},
    };
    testsupport::TempDir dir;
    std::string script = "addpath('" + testsupport::OctaveMexDir() + "'); cd('" + dir.Path() +
                         "');\n";
    for (const Case& test : cases) {
        // Deleting s.* lets each case start in an empty folder, and the "--" line marks where its
        // output ends.
        script += std::string("Mirelund('s.cof', ") + test.arguments +
                  "); delete('s.*'); printf('--\\n');\n";
    }
    const auto result = testsupport::Run(
        {"octave-cli", "--no-gui", "--norc", "--quiet", "--no-window-system", "--eval", script});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> calls;
    std::string::size_type start = 0;
    // Cuts the output at the marker lines; end + 3 steps over the three characters of the marker.
    // For "A--\nB--\n" the first cut is at 1 and the next search starts at 4.
    for (std::string::size_type end; (end = result.out.find("--\n", start)) != std::string::npos;
         start = end + 3) {
        calls.push_back(result.out.substr(start, end - start));
    }
    ASSERT_EQ(calls.size(), cases.size()) << result.out;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].arguments);
        const std::string expected = std::string(mirelundtest::kBanner) + cases[i].printed + "\n";
        // Only the start is compared, so text after the expected line is left open. A shorter
        // output gives a shorter substring and fails here.
        EXPECT_EQ(calls[i].substr(0, expected.size()), expected);
    }
}

}  // namespace
