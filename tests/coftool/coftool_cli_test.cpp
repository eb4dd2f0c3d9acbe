// The coftool program: usage, hostile input, apply, render and export.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>

#include <unistd.h>

#include "coefficientfile.h"
#include "colormap.h"
#include "fixtures.h"
#include "heatmap.h"
#include "plot.h"
#include "maps.h"
#include "npy.h"
#include "testsupport.h"

using namespace tablebuilder;

namespace {

using coftest::Coftool;
using coftest::Field;
using coftest::HeaderBytes;
using coftest::HostileCase;
using coftest::HostileFiles;
using testsupport::ProcessResult;

using testsupport::TempDir;

// Runs the built coftool program as a user would and judges exit status, printed text and output
// files. Tests put small tables and maps into a TempDir, call the program through Tool, and read
// the results back with the project's map readers, libpng or outside programs. Tables with exactly
// representable heights allow comparison by equality, and pictures are checked against the
// library's own layout and colour functions. Status 2 stands for a faulty command line and 1 for
// input or output that cannot be used. Many tests feed one command's output to the next, so their
// order of calls matters.
ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), Coftool());
    return testsupport::Run(args);
}

// The words of the line that starts with the word first.
std::vector<std::string> Row(const std::string& text, const std::string& first) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string word;
        while (words >> word)
            row.push_back(word);
        // Compares the whole first word, so asking for 1 does not find a line that starts with 10.
        // The first match wins.
        if (!row.empty() && row[0] == first)
            return row;
    }
    // An empty row for no match makes the caller's comparison fail instead of indexing into
    // nothing.
    return {};
}

// The bytes of the floats as they lie in memory, to be put behind a header from HeaderBytes.
std::string Floats(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(&bytes[0], values.data(), bytes.size());
    return bytes;
}

TEST(CoftoolUsage, BadCommandLinesExitWithTwo) {
    TempDir dir;
    // The table is real, so the cases that name it can fail only for the rest of their arguments.
    // The maps they name are not created: status 2 shows that the command line is judged before a
    // map is opened.
    coftest::WriteExactCof(dir.File("t.cof"), coftest::MakeExactTable(2, 3, 2));
    const std::string cof = dir.File("t.cof");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"info"}, "expected one coefficient file"},
        {{"info", cof, cof}, "expected one coefficient file"},
        {{"info", "--verbose", cof}, "unknown option --verbose"},
        {{"apply", cof, "p.npy"}, "expected a coefficient file, a phase map and an output map"},
        {{"apply", cof, "p.npy", "out.png"}, "unknown map format (use .npy, .tif or .tiff, or .ply"},
        {{"apply", cof, "p.npy", "out.npy", "--truth"}, "--truth needs 1 value"},
        {{"apply", cof, "p.npy", "o.npy", "--errors", "e.npy"}, "--errors needs --truth"},
        {{"apply", cof, "p.npy", "o.npy", "--mask", "a.npy", "--mask", "b.npy"},
         "--mask given twice"},
        {{"render", cof}, "--out FILE.png is required"},
        {{"render", cof, "--out", "x.png", "--matrix", "-1"}, "--matrix takes a whole number"},
        {{"render", cof, "--out", "x.png", "--matrix", "1x"}, "--matrix takes a whole number"},
        {{"render", cof, "--out", "x.png", "--range", "1"}, "--range needs 2 values"},
        {{"render", cof, "--out", "x.png", "--range", "5", "1"}, "--range needs LO < HI"},
        {{"render", cof, "--out", "x.png", "--range", "0", "nan"}, "two finite numbers"},
        {{"render", cof, "--out", "x.png", "--cmap", "jet"}, "unknown colour map 'jet'"},
        {{"export", cof}, "expected a coefficient file and an output"},
        {{"export", cof, "out.csv"}, "unknown map format"},
    };
    for (const Case& c : cases) {
        ProcessResult r = Tool(c.args);
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exitCode, 2) << shown << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
        // Besides its own message, a usage error has to point the user to the help.
        EXPECT_NE(r.err.find("--help"), std::string::npos) << shown;
    }
}

TEST(CoftoolUsage, EveryCommandHasHelp) {
    for (const char* command : {"info", "apply", "render", "export"}) {
        ProcessResult r = Tool({command, "--help"});
        EXPECT_EQ(r.exitCode, 0) << command;
        // rfind with position 0 looks only at the start of the text, so this asks whether the help
        // begins with the usage line.
        EXPECT_EQ(r.out.rfind(std::string("usage: coftool ") + command, 0), 0u) << r.out;
    }
    ProcessResult r = Tool({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* command : {"info", "apply", "render", "export"}) {
        // The spaces around the name tie the match to an entry of the command list, not to the
        // word inside a sentence.
        EXPECT_NE(r.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
}

TEST(CoftoolUsage, EveryProgramAnswersHelpAndVersion) {
    const std::string bin = testsupport::BinDir();
    for (const char* program : {"coftool", "mexrun", "planegen", "hxfgen", "Torvane"}) {
        SCOPED_TRACE(program);
        ProcessResult version = testsupport::Run({bin + "/" + program, "--version"});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        // The whole output is compared, so a further line or a missing newline fails too.
        EXPECT_EQ(version.out, std::string(program) + " " + CALIB_VERSION + "\n");
        ProcessResult help = testsupport::Run({bin + "/" + program, "--help"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    }
}

TEST(CoftoolInput, ATableNotNamedDotCofIsReadWithAWarningAboutItsRunLog) {
    TempDir dir;
    coftest::WriteExactCof(dir.File("t.table"), coftest::MakeExactTable(2, 3, 2));
    coftest::WriteExactCof(dir.File("u.COF"), coftest::MakeExactTable(2, 3, 2));
    ProcessResult r = Tool({"info", dir.File("t.table")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: " + dir.File("t.table") + " does not end in .cof"),
              std::string::npos)
        << r.err;
    // The log's name comes from replacing the last three characters, whatever they are: t.table
    // loses ble and becomes t.taerr. That surprise is the reason for the warning.
    EXPECT_NE(r.err.find("(here " + dir.File("t.taerr") + ")"),
              std::string::npos)
        << r.err;
    r = Tool({"info", dir.File("u.COF")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Capital letters in the ending are accepted as .cof, so nothing is printed.
    EXPECT_EQ(r.err, "");
}

TEST(CoftoolInput, HostileCoefficientFilesAreRefusedByEveryCommand) {
    TempDir dir;
    // A sound map, so that a refusal by apply is due to the table.
    coftest::WriteNpy(dir.File("p.npy"), {3, 2}, std::vector<double>(6, 1.0));
    for (const HostileCase& c : HostileFiles()) {
        std::string path = dir.File("bad.cof");
        testsupport::WriteFile(path, c.bytes);
        coefficientfile::Table table;
        std::string error;
        // The reader is tried directly first and the program afterwards with the same expected
        // text, so the commands have to pass the reader's message on.
        EXPECT_FALSE(coefficientfile::Read(path, &table, &error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;

        for (std::vector<std::string> args : {std::vector<std::string>{"info", path},
                                              {"apply", path, dir.File("p.npy"), dir.File("h.npy")},
                                              {"render", path, "--out", dir.File("x.png")},
                                              {"export", path, dir.File("all.npy")}}) {
            ProcessResult r = Tool(args);
            EXPECT_EQ(r.exitCode, 1) << c.name << " " << args[0] << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
            // Nothing on standard output means that the table was checked before any part of a
            // report was printed.
            EXPECT_TRUE(r.out.empty()) << c.name << " " << args[0] << ": " << r.out;
        }
        // A refused table may not leave an output behind, not even an empty one.
        EXPECT_FALSE(testsupport::FileExists(dir.File("h.npy"))) << c.name;
        EXPECT_FALSE(testsupport::FileExists(dir.File("x.png"))) << c.name;
        EXPECT_FALSE(testsupport::FileExists(dir.File("all.npy"))) << c.name;
    }
    ProcessResult r = Tool({"info", dir.File("missing.cof")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
}

TEST(CoftoolInput, HostileFilesEndQuicklyAndWithinTwoGigabytes) {
#if defined(CALIB_TEST_SANITIZED)
    // Skipped because the sanitizers reserve large ranges of addresses for their own records,
    // which would hit the limit before coftool did anything.
    GTEST_SKIP() << "the sanitizers need more address space than the limit that this test sets";
#else
    TempDir dir;
    // An empty .npy array with a dimension of 2^62 - 1.
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387903, 0), }";
    // Pads the header so that the 10 bytes before it, the text, the spaces and the newline fill a
    // multiple of 128. If the first two come to 90, 127 - 90 = 37 spaces and the newline make 128.
    header += std::string(127 - (10 + header.size()) % 128, ' ') + "\n";
    // The length of 8 is given because the literal holds a zero byte, at which a plain C string
    // would end. The two spaces keep room for the header length.
    std::string npyBytes = std::string("\x93NUMPY\x01\x00", 8) + "  " + header;
    // The header length goes in low byte first, as the .npy format has it.
    npyBytes[8] = static_cast<char>(header.size() & 0xff);
    npyBytes[9] = static_cast<char>(header.size() >> 8);
    testsupport::WriteFile(dir.File("empty.npy"), npyBytes);
    // A 24-byte table of 2^31 - 1 empty matrices.
    testsupport::WriteFile(dir.File("many.cof"), HeaderBytes(1, 0x7fffffff, 0, 0, 4));
    // A 16384 x 16384 float TIFF page: 2 GiB of doubles once decoded.
    std::vector<float> small(16 * 16, 0.0f);
    // A valid small TIFF is written first and then altered, so that just its stated size is wrong
    // and the refusal cannot come from a broken structure.
    std::string error;
    ASSERT_TRUE(mapfiles::WriteMap(dir.File("small.tif"), 16, 16, small.data(), &error)) << error;
    std::string tiff = testsupport::ReadFile(dir.File("small.tif"));
    testsupport::WriteFile(dir.File("big.tif"), tiff);
    {
        // The directory's width and length entries (tags 256, 257).
        std::uint32_t ifd = 0;
        // Puts together the offset of the first directory from bytes 4 to 7, highest byte first in
        // the loop; this reads a little-endian file.
        for (int i = 3; i >= 0; --i)
            ifd = ifd << 8 | static_cast<unsigned char>(tiff[4 + i]);
        // The directory starts with a two-byte count of its entries.
        const int entries = static_cast<unsigned char>(tiff[ifd]) | tiff[ifd + 1] << 8;
        for (int e = 0; e < entries; ++e) {
            // Entries of 12 bytes follow the count: tag, type, number of values, then the value
            // itself at offset 8.
            const std::size_t at = ifd + 2 + 12u * e;
            const int tag = static_cast<unsigned char>(tiff[at]) | tiff[at + 1] << 8;
            if (tag == 256 || tag == 257) {
                // The patch writes two bytes, which is right only for a 16-bit value, so the type
                // is checked first.
                ASSERT_EQ(static_cast<unsigned char>(tiff[at + 2]), 3);  // SHORT
                tiff[at + 8] = 0;
                tiff[at + 9] = 0x40;  // 16384
            }
        }
        testsupport::WriteFile(dir.File("big.tif"), tiff);
    }
    // A table whose matrices (sparse on disk) need 3 GiB once read.
    {
        std::string table = HeaderBytes(1, 1, 32768, 24576, 4);
        testsupport::WriteFile(dir.File("sparse.cof"), table);
        // truncate lengthens the file without writing data, so 3 GiB take next to no disk space.
        // The LL keeps the product, 3221225472, from overflowing a 32-bit int.
        ASSERT_EQ(truncate(dir.File("sparse.cof").c_str(), 24 + 4LL * 32768 * 24576), 0);
    }
    const std::string cof = dir.File("t.cof");
    coftest::WriteExactCof(cof, coftest::MakeExactTable(2, 4, 3));

    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"render", dir.File("empty.npy"), "--out", dir.File("x.png")}, "is too large"},
        {{"apply", cof, dir.File("empty.npy"), dir.File("h.npy")}, "is too large"},
        {{"info", dir.File("many.cof")}, "is not usable"},
        {{"export", dir.File("many.cof"), dir.File("all.npy")}, "is not usable"},
        {{"render", dir.File("big.tif"), "--out", dir.File("x.png")},
         "16384 x 16384 pixels is too large"},
        {{"info", dir.File("sparse.cof")}, "coftool: not enough memory"},
    };
    testsupport::ProcessOptions limited;
    // 2 GiB of address space: the decoded TIFF page alone or the sparse table's matrices would not
    // fit.
    limited.addressSpaceLimit = 2L << 30;
    for (const Case& c : cases) {
        // timeout ends a run that takes longer than 20 seconds and returns 124, so a hang fails
        // the status check below instead of stopping the test program.
        std::vector<std::string> argv = {"timeout", "20", Coftool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r = testsupport::Run(argv, limited);
        EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << ": " << r.err;
    }
#endif
}

TEST(CoftoolInput, MapsThatDoNotFitTheTableAreRefused) {
    TempDir dir;
    // Width and height differ, so a transposed map has the right 12 elements in the wrong shape
    // and cannot slip through.
    const int w = 4, h = 3;
    coftest::WriteExactCof(dir.File("t.cof"), coftest::MakeExactTable(2, w, h));
    const std::vector<double> ones(w * h, 1.0);
    coftest::WriteNpy(dir.File("good.npy"), {h, w}, ones);
    coftest::WriteNpy(dir.File("transposed.npy"), {w, h}, ones);
    coftest::WriteNpy(dir.File("flat.npy"), {w * h}, ones);
    coftest::WriteNpy(dir.File("stack.npy"), {1, h, w}, ones);
    testsupport::WriteFile(dir.File("notnpy.npy"), "this is not a NumPy file");
    testsupport::WriteFile(dir.File("notiff.tif"), "II*\0garbage");
    std::vector<float> small(6, 1.0f);
    std::string error;
    // 2 rows x 3 columns, too small for the table; it serves as a phase map and as a truth map.
    ASSERT_TRUE(mapfiles::WriteMap(dir.File("small.tif"), 2, 3, small.data(), &error));
    const std::string cof = dir.File("t.cof"), good = dir.File("good.npy");
    const std::string out = dir.File("out.npy");
    struct Case {
        std::vector<std::string> extra;
        std::string phase;
        const char* message;
    } cases[] = {
        {{}, dir.File("transposed.npy"), "is 4 x 3 (rows x columns) but the table is 3 x 4"},
        {{}, dir.File("flat.npy"), "expected a 2-D array"},
        {{}, dir.File("stack.npy"), "expected a 2-D array"},
        {{}, dir.File("small.tif"), "is 2 x 3 (rows x columns) but the table is 3 x 4"},
        {{}, dir.File("notnpy.npy"), "is not a .npy file"},
        {{}, dir.File("notiff.tif"), "cannot open"},
        {{}, dir.File("missing.npy"), "cannot open"},
        {{"--mask", dir.File("transposed.npy")}, good, "mask map"},
        {{"--truth", dir.File("small.tif")}, good, "truth map"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"apply", cof, c.phase, out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ProcessResult r = Tool(args);
        EXPECT_EQ(r.exitCode, 1) << c.phase << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.phase << ": " << r.err;
        // The output name is the same for each case, so one file written by mistake would show up
        // here at once.
        EXPECT_FALSE(testsupport::FileExists(out)) << c.phase;
    }
}

TEST(CoftoolInfo, ReportsHeaderAndFiniteStatisticsPerMatrix) {
    TempDir dir;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two matrices of 3 columns x 2 rows; the second has two non-finite elements.
    std::vector<float> values = {1, 2, 3, 4, 5, 6, -1.5f, nan, 0.5f, inf, 2.5f, 0};
    // 24 header bytes, 12 floats of 4 bytes and 3 bytes left over make the 75 bytes expected
    // below.
    testsupport::WriteFile(dir.File("t.cof"), HeaderBytes(1, 2, 3, 2, 4) + Floats(values) + "xyz");
    ProcessResult r = Tool({"info", dir.File("t.cof")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Field(r.out, "version"), "1");
    EXPECT_EQ(Field(r.out, "matrixCount"), "2");
    EXPECT_EQ(Field(r.out, "width"), "3");
    EXPECT_EQ(Field(r.out, "height"), "2");
    EXPECT_EQ(Field(r.out, "elementSize"), "4");
    EXPECT_EQ(Field(r.out, "length"), "75 bytes");
    EXPECT_NE(Field(r.out, "trailing").find("3 bytes"), std::string::npos) << r.out;
    // matrix, min, max, mean, non-finite count
    EXPECT_EQ(Row(r.out, "0"), (std::vector<std::string>{"0", "1", "6", "3.5", "0"})) << r.out;
    // Only the finite elements count: -1.5 + 0.5 + 2.5 + 0 = 1.5, divided by 4 gives 0.375. The
    // NaN and the infinity appear as the 2 in the last column.
    EXPECT_EQ(Row(r.out, "1"), (std::vector<std::string>{"1", "-1.5", "2.5", "0.375", "2"}))
        << r.out;

    testsupport::WriteFile(dir.File("e.cof"), HeaderBytes(1, 0, 0, 0, 4));
    r = Tool({"info", dir.File("e.cof")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Field(r.out, "matrixCount"), "0");
    // Without matrices there is no statistics table, so its heading has to be missing as well.
    EXPECT_EQ(r.out.find("matrix "), std::string::npos) << r.out;
}

// Phase map of the exact table, with and without a mask, in every map format.
class CoftoolApply : public ::testing::Test {
  protected:
    // Three sizes with width unlike height, so that mixing up rows and columns changes the result.
    static constexpr int kOrder = 4, kWidth = 6, kHeight = 4;
    void SetUp() override {
        table = coftest::MakeExactTable(kOrder, kWidth, kHeight);
        coftest::WriteExactCof(dir.File("t.cof"), table);
        phases = coftest::ExactPhases(kWidth, kHeight);
        coftest::WriteNpy(dir.File("phase.npy"), {kHeight, kWidth}, phases);
    }
    // Splits a row-major index: pixel 9 of a map 6 wide is row 1, column 3.
    double Exact(int i) const { return table.Height(i / kWidth, i % kWidth, phases[i]); }

    TempDir dir;
    coftest::ExactTable table;
    std::vector<double> phases;
};

TEST_F(CoftoolApply, ReproducesEveryPixelsPolynomialExactly) {
    // float32 phase input, float64 phase input in Fortran order, TIFF input;
    // .npy and TIFF output.
    std::vector<double> fortran(phases.size());
    // Lays the same map out column by column. Element (1, 2) goes to 2 * 4 + 1 = 9, where row
    // order has it at 1 * 6 + 2 = 8.
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c)
            fortran[c * kHeight + r] = phases[r * kWidth + c];
    }
    coftest::WriteNpy(dir.File("phase32.npy"), {kHeight, kWidth}, phases, "<f4");
    coftest::WriteNpy(dir.File("phaseF.npy"), {kHeight, kWidth}, fortran, "<f8", true);
    // Narrowing to float must lose nothing, because the heights from this input are compared for
    // equality too.
    std::vector<float> phase32(phases.begin(), phases.end());
    std::string error;
    ASSERT_TRUE(mapfiles::WriteMap(dir.File("phase.tif"), kHeight, kWidth, phase32.data(), &error));
    for (const char* input : {"phase.npy", "phase32.npy", "phaseF.npy", "phase.tif"}) {
        for (const char* output : {"h.npy", "h.tif"}) {
            ProcessResult r = Tool({"apply", dir.File("t.cof"), dir.File(input), dir.File(output)});
            ASSERT_EQ(r.exitCode, 0) << input << " " << output << ": " << r.err;
            // Without a truth map there is nothing to report, and apply stays silent.
            EXPECT_TRUE(r.out.empty()) << r.out;
            mapfiles::Map heights;
            ASSERT_TRUE(mapfiles::ReadSingleMap(dir.File(output), &heights, &error)) << error;
            ASSERT_EQ(heights.rows, static_cast<std::size_t>(kHeight));
            ASSERT_EQ(heights.cols, static_cast<std::size_t>(kWidth));
            for (int i = 0; i < kWidth * kHeight; ++i) {
                // Strict equality rather than a tolerance: the exact table is meant to give
                // heights that a 32-bit output holds without rounding.
                EXPECT_EQ(heights.values[i], Exact(i)) << input << " " << output << " pixel " << i;
            }
        }
    }
}

TEST_F(CoftoolApply, TruthStatisticsCoverOnlyValidPixels) {
    // Truth equals the exact heights except: pixel 5 is off by 0.5, pixel 17
    // by -1; pixel 9 is masked out (off by 100); pixel 20 has no truth.
    const int n = kWidth * kHeight;
    std::vector<double> truth(n), mask(n, 1.0);
    for (int i = 0; i < n; ++i)
        truth[i] = Exact(i);
    // The error is height minus truth, so lowering the truth by 0.5 gives +0.5, and raising it by
    // 1 gives -1.
    truth[5] -= 0.5;
    truth[17] += 1.0;
    truth[9] += 100.0;
    mask[9] = 0.0;
    truth[20] = std::numeric_limits<double>::quiet_NaN();
    coftest::WriteNpy(dir.File("truth.npy"), {kHeight, kWidth}, truth);
    coftest::WriteNpy(dir.File("mask.npy"), {kHeight, kWidth}, mask, "|b1");

    ProcessResult r = Tool({"apply", dir.File("t.cof"), dir.File("phase.npy"), dir.File("h.npy"),
                            "--mask", dir.File("mask.npy"), "--truth", dir.File("truth.npy"),
                            "--errors", dir.File("err.tif")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // 24 pixels less the masked one and the one without truth.
    EXPECT_EQ(Field(r.out, "valid pixels"), "22 of 24");
    // The two errors contribute 0.25 + 1 = 1.25 to the sum of squares, shared among 22 pixels.
    EXPECT_NEAR(std::stod(Field(r.out, "rms error")), std::sqrt(1.25 / 22), 1e-8);
    // Sorted |errors|: twenty zeros, 0.5, 1; position 0.99 * 21 = 20.79.
    EXPECT_NEAR(std::stod(Field(r.out, "p99 |error|")), 0.5 + 0.79 * 0.5, 1e-8);
    EXPECT_EQ(Field(r.out, "max |error|"), "1");

    std::string error;
    mapfiles::Map heights, errors;
    ASSERT_TRUE(mapfiles::ReadSingleMap(dir.File("h.npy"), &heights, &error)) << error;
    ASSERT_TRUE(mapfiles::ReadSingleMap(dir.File("err.tif"), &errors, &error)) << error;
    EXPECT_TRUE(std::isnan(heights.values[9]));  // masked out
    // A missing truth value takes the pixel out of the comparison but not out of the height map,
    // unlike the mask.
    EXPECT_EQ(heights.values[20], Exact(20));
    for (int i = 0; i < n; ++i) {
        double want = i == 5 ? 0.5 : i == 17 ? -1.0 : 0.0;
        if (i == 9 || i == 20) {
            // Pixels that were not compared are NaN in the error map, so they cannot be taken for
            // perfect ones.
            EXPECT_TRUE(std::isnan(errors.values[i])) << i;
        } else {
            EXPECT_EQ(errors.values[i], want) << i;
        }
    }

    // Nothing valid to compare: the height map is written, the comparison fails.
    coftest::WriteNpy(dir.File("none.npy"), {kHeight, kWidth}, std::vector<double>(n, 0.0), "|u1");
    // The mask excludes the whole map. The status is 1 although the heights could be computed,
    // since the requested comparison has no result.
    r = Tool({"apply", dir.File("t.cof"), dir.File("phase.npy"), dir.File("h2.npy"), "--mask",
              dir.File("none.npy"), "--truth", dir.File("truth.npy")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Field(r.out, "valid pixels"), "0 of 24");
    EXPECT_NE(r.err.find("no valid pixels"), std::string::npos) << r.err;
}

TEST_F(CoftoolApply, NpyOutputReadsBackInNumPy) {
    REQUIRE_TOOL(testsupport::Run({"/usr/bin/python3", "-c", "import numpy"}).exitCode == 0,
                 "/usr/bin/python3 with NumPy");
    ASSERT_EQ(Tool({"apply", dir.File("t.cof"), dir.File("phase.npy"), dir.File("h.npy")}).exitCode,
              0);
    ASSERT_EQ(Tool({"export", dir.File("t.cof"), dir.File("all.npy")}).exitCode, 0);
    ProcessResult r = testsupport::Run({"/usr/bin/python3", "-c",
                                        "import numpy as np, sys\n"
                                        "h = np.load(sys.argv[1]); m = np.load(sys.argv[2])\n"
                                        "print(h.dtype, h.shape, m.dtype, m.shape)\n"
                                        "print(' '.join(repr(float(v)) for v in h.ravel()))\n"
                                        "print(' '.join(repr(float(v)) for v in m.ravel()))\n",
                                        dir.File("h.npy"), dir.File("all.npy")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header, heights, matrices;
    std::getline(lines, header);
    std::getline(lines, heights);
    std::getline(lines, matrices);
    // Both outputs are 32-bit floats; the exported table puts the matrix index first, then row and
    // column.
    EXPECT_EQ(header, "float32 (4, 6) float32 (4, 4, 6)");
    std::istringstream hs(heights), ms(matrices);
    for (int i = 0; i < kWidth * kHeight; ++i) {
        // Starting from NaN makes a line with too few numbers fail, because v keeps the NaN when
        // nothing is left to read.
        double v = std::nan("");
        hs >> v;
        EXPECT_EQ(v, Exact(i)) << i;
    }
    for (float want : table.values) {  // (k, r, c) in C order
        double v = std::nan("");
        ms >> v;
        EXPECT_EQ(v, want);
    }
}

TEST_F(CoftoolApply, OutputsRecordTheTableAndTheInputsTheyCameFrom) {
    const std::string bytes = testsupport::ReadFile(dir.File("t.cof"));
    char crc[16];
    // crc32 with a null buffer returns the start value for the sum. The format pads to eight
    // digits, so leading zeros are kept as in the recorded text.
    std::snprintf(crc, sizeof crc, "%08lx",
                  crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                        static_cast<uInt>(bytes.size())));
    const std::string cof = dir.File("t.cof");
    ASSERT_EQ(Tool({"apply", cof, dir.File("phase.npy"), dir.File("h.tif")}).exitCode, 0);
    ASSERT_EQ(Tool({"apply", cof, dir.File("phase.npy"), dir.File("c.ply"), "--pixel-size",
                    "0.5"})
                  .exitCode,
              0);
    // The TIFF's image description: JSON naming the table and its CRC-32.
    const std::string tiff = testsupport::ReadFile(dir.File("h.tif"));
    const std::string json = "{\"kind\": \"fringecal-provenance\", \"version\": 1, \"tool\": "
                             "\"coftool " CALIB_VERSION "\", \"command\": \"apply\", \"table\": \"" +
                             cof + "\", \"table_crc32\": \"" + crc +
                             "\", \"settings\": {\"quantity\": \"height [mm]\", \"phase\": \"" +
                             dir.File("phase.npy") + "\"}}";
    // A search through the raw file is enough, because TIFF stores its description as plain text.
    EXPECT_NE(tiff.find(json), std::string::npos) << json;
    // The cloud's header comments, before its elements.
    const std::string ply = testsupport::ReadFile(dir.File("c.ply"));
    // Cut off before the data, so that a chance match among the points cannot count.
    const std::string header = ply.substr(0, ply.find("end_header"));
    for (const std::string& line :
         {std::string("comment made by coftool ") + CALIB_VERSION + " apply\n",
          "comment table " + cof + " crc32 " + crc + "\n",
          "comment phase " + dir.File("phase.npy") + "\n", std::string("comment pixel_size 0.5 0.5\n")}) {
        EXPECT_NE(header.find(line), std::string::npos) << line << header;
    }
    // Comments placed after the first element line would be harder for simple readers, so the
    // order is fixed here.
    EXPECT_LT(header.find("comment table"), header.find("element vertex"));
}

TEST_F(CoftoolApply, TiffOutputIsSingleSampleFloatForLibtiffTools) {
    REQUIRE_TOOL(testsupport::HaveProgram("tiffinfo"), "tiffinfo (libtiff-tools)");
    ASSERT_EQ(Tool({"apply", dir.File("t.cof"), dir.File("phase.npy"), dir.File("h.tif")}).exitCode,
              0);
    ASSERT_EQ(Tool({"export", dir.File("t.cof"), dir.File("all.tiff")}).exitCode, 0);
    ProcessResult one = testsupport::Run({"tiffinfo", dir.File("h.tif")});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    ProcessResult all = testsupport::Run({"tiffinfo", dir.File("all.tiff")});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    for (const std::string* text : {&one.out, &all.out}) {
        EXPECT_NE(text->find("Image Width: 6 Image Length: 4"), std::string::npos) << *text;
        EXPECT_NE(text->find("Bits/Sample: 32"), std::string::npos) << *text;
        EXPECT_NE(text->find("Sample Format: IEEE floating point"), std::string::npos) << *text;
        EXPECT_NE(text->find("Samples/Pixel: 1"), std::string::npos) << *text;
    }
    // Counts occurrences by moving on one character after each hit.
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(one.out, "TIFF Directory at"), 1u);
    EXPECT_EQ(count(all.out, "TIFF Directory at"), 4u);
    // Pages count from 0 in the tag while the total counts from 1, so the last of four reads 3-4.
    EXPECT_NE(all.out.find("Page Number: 3-4"), std::string::npos) << all.out;

    // Page k holds matrix k.
    std::string error;
    for (int k = 0; k < kOrder; ++k) {
        mapfiles::Map page;
        ASSERT_TRUE(mapfiles::ReadMap(dir.File("all.tiff"), k, &page, &error)) << error;
        for (int i = 0; i < kWidth * kHeight; ++i) {
            // Matrix k starts at k * 24 in the flat table, so page and matrix have to agree in
            // order as well as in content.
            EXPECT_EQ(page.values[i], table.values[k * kWidth * kHeight + i]) << k << " " << i;
        }
    }
}

TEST(CoftoolExport, EmptyTableExportsAsEmptyNpyButNotAsTiff) {
    TempDir dir;
    testsupport::WriteFile(dir.File("e.cof"), HeaderBytes(1, 0, 0, 0, 4));
    ProcessResult r = Tool({"export", dir.File("e.cof"), dir.File("e.npy")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    mapfiles::Map map;
    std::string error;
    npy::Array a;
    ASSERT_TRUE(npy::Read(dir.File("e.npy"), &a, &error)) << error;
    // A .npy file can state an array of no elements, so an empty table survives the export. A TIFF
    // needs at least one page, hence the refusal that follows.
    EXPECT_EQ(a.shape, (std::vector<std::size_t>{0, 0, 0}));
    r = Tool({"export", dir.File("e.cof"), dir.File("e.tif")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("holds no coefficients"), std::string::npos) << r.err;
}

// Decodes a PNG with libpng into 8-bit RGB.
struct Decoded {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Pixels lie row by row with three bytes each and no padding: x = 2, y = 1 in a picture 5 wide
    // starts at (5 + 2) * 3 = 21. There is no range check, so callers have to stay inside the
    // picture.
    mapfiles::Rgb At(int x, int y) const {
        const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return mapfiles::Rgb{p[0], p[1], p[2]};
    }
};

bool DecodePng(const std::string& path, Decoded* out) {
    png_image image;
    // libpng's simplified interface requires the structure to be zero apart from its version
    // before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    // Has to come after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which works out the buffer from the format chosen here.
    image.format = PNG_FORMAT_RGB;
    out->width = static_cast<int>(image.width);
    out->height = static_cast<int>(image.height);
    out->rgb.resize(PNG_IMAGE_SIZE(image));
    // The stride of 0 asks for rows without gaps, which At relies on.
    return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

bool Same(mapfiles::Rgb a, mapfiles::Rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// Anti-aliased text: the cores of its strokes are near black.
bool Dark(mapfiles::Rgb c) {
    return c.r < 90 && c.g < 90 && c.b < 90;
}

// Turns a colour back into its index in the default colour map. The lowest index wins if entries
// share a colour, and -1 means the colour is not in the map.
int EntryOf(mapfiles::Rgb color) {
    for (int i = 0; i < mapfiles::kColorMapSize; ++i) {
        if (Same(mapfiles::ColorEntry(i), color))
            return i;
    }
    return -1;
}

TEST(CoftoolRender, HeatMapHasTheMapColoursAndALabelledColourBar) {
    TempDir dir;
    // 5 columns x 3 rows: values 0 ... 14 with one NaN.
    const int w = 5, h = 3;
    std::vector<double> values;
    for (int i = 0; i < w * h; ++i)
        values.push_back(i);
    // Element 7 lies in the middle of the range, so leaving it out does not move the limits 0 and
    // 14.
    values[7] = std::numeric_limits<double>::quiet_NaN();
    coftest::WriteNpy(dir.File("m.npy"), {h, w}, values);
    ProcessResult r = Tool({"render", dir.File("m.npy"), "--out", dir.File("m.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Decoded png;
    ASSERT_TRUE(DecodePng(dir.File("m.png"), &png));

    // Small maps are enlarged: 256 / 5 = 51 pixels per element.
    std::vector<mapfiles::Tick> ticks = mapfiles::TicksFor(0, 14);
    ASSERT_GE(ticks.size(), 3u);
    std::size_t labelChars = 0;
    for (const mapfiles::Tick& t : ticks)
        labelChars = std::max(labelChars, t.label.size());
    // Longer labels need more room, so the layout is computed from the longest tick label, as the
    // picture's own size depends on it; the comparison of width and height confirms the match.
    mapfiles::HeatMapLayout l = mapfiles::LayOutHeatMap(h, w, labelChars);
    EXPECT_EQ(l.scale, 51);
    EXPECT_EQ(png.width, l.width);
    EXPECT_EQ(png.height, l.height);
    EXPECT_GT(png.width, l.mapX + w * l.scale + l.barWidth);

    // Each element's block has the colour of its value; the NaN is grey.
    for (int i = 0; i < w * h; ++i) {
        // The middle of the element's block, away from its edges. Element 7 is column 2 of row 1,
        // so x is mapX + 2 * 51 + 25 = mapX + 127.
        int x = l.mapX + (i % w) * l.scale + l.scale / 2;
        int y = l.mapY + (i / w) * l.scale + l.scale / 2;
        mapfiles::Rgb want = i == 7 ? mapfiles::kNoDataColor : mapfiles::ColorOf(i / 14.0);
        EXPECT_TRUE(Same(png.At(x, y), want)) << "element " << i;
    }
    // One pixel inside the first block, value 0, and below it the last block, value 14: the ends
    // of the range take the ends of the colour map.
    EXPECT_EQ(EntryOf(png.At(l.mapX + 1, l.mapY + 1)), 0);
    EXPECT_EQ(EntryOf(png.At(l.mapX + w * l.scale - 2, l.mapY + h * l.scale - 2)), 255);

    // The bar runs through the whole colour map from the top (high) down.
    int previous = 256;
    std::set<int> seen;
    for (int y = l.barY; y < l.barY + l.barHeight; ++y) {
        int entry = EntryOf(png.At(l.barX + l.barWidth / 2, y));
        ASSERT_GE(entry, 0) << "bar row " << y;
        // Neighbouring rows may share an entry, but going down the bar the index may not rise.
        // Starting from 256 lets the first row be anything.
        EXPECT_LE(entry, previous) << "bar row " << y;
        previous = entry;
        seen.insert(entry);
    }
    EXPECT_EQ(*seen.rbegin(), 255);
    EXPECT_EQ(*seen.begin(), 0);
    // The bar cannot show more entries than it has rows, so at least 150 different ones are asked
    // for instead of the full 256.
    EXPECT_GE(seen.size(), 150u);

    // Every tick has a mark beside the bar and dark label pixels on its row.
    for (const mapfiles::Tick& t : ticks) {
        // Maps a value to its bar row: 14 gives the top row, 0 the bottom one, barHeight - 1
        // further down, and 7 the middle.
        int y = l.barY + static_cast<int>(std::lround((14 - t.value) / 14 * (l.barHeight - 1)));
        EXPECT_TRUE(Same(png.At(l.barX + l.barWidth + 2, y), mapfiles::Rgb{0, 0, 0})) << t.label;
        int ink = 0;
        for (int x = l.labelX; x < png.width; ++x) {
            // A band of 15 rows around the tick takes in the height of its label; the strokes are
            // counted instead of compared, as their exact shape depends on the font.
            for (int dy = -7; dy <= 7; ++dy) {
                if (Dark(png.At(x, y + dy)))
                    ++ink;
            }
        }
        EXPECT_GT(ink, 10) << "label " << t.label;
    }
}

TEST(CoftoolRender, RangeClampsAndCofMatricesMatchTheirExportedPages) {
    TempDir dir;
    coftest::ExactTable t = coftest::MakeExactTable(3, 300, 2);  // wide: no enlargement
    coftest::WriteExactCof(dir.File("t.cof"), t);
    ASSERT_EQ(Tool({"export", dir.File("t.cof"), dir.File("all.tif")}).exitCode, 0);
    ASSERT_EQ(Tool({"export", dir.File("t.cof"), dir.File("all.npy")}).exitCode, 0);
    for (const char* input : {"t.cof", "all.tif", "all.npy"}) {
        // The same words on all three, so that only the colours could differ.
        ProcessResult r = Tool({"render", dir.File(input), "--matrix", "2", "--range", "-5", "0",
                                "--title", "matrix 2", "--label", "M2 [mm/rad\u00b2]", "--out",
                                dir.File(std::string(input) + ".png")});
        ASSERT_EQ(r.exitCode, 0) << input << ": " << r.err;
    }
    Decoded a, b, c;
    ASSERT_TRUE(DecodePng(dir.File("t.cof.png"), &a));
    ASSERT_TRUE(DecodePng(dir.File("all.tif.png"), &b));
    ASSERT_TRUE(DecodePng(dir.File("all.npy.png"), &c));
    EXPECT_EQ(a.width, b.width);
    // The whole pictures are compared, so the table, the TIFF page and the .npy layer have to go
    // through the same drawing with the same numbers.
    EXPECT_EQ(a.rgb, b.rgb);
    EXPECT_EQ(a.rgb, c.rgb);
    // Only scale, mapX and mapY are used from this layout.
    mapfiles::HeatMapLayout l = mapfiles::LayOutHeatMap(2, 300, 2);
    ASSERT_EQ(l.scale, 1);
    // Matrix 2 at row 1: 3 * (1 - c) / 8 + 0.5; column 0 is 0.5 (above the range),
    // column 299 is about -111 (below it).
    EXPECT_EQ(EntryOf(a.At(l.mapX, l.mapY + 1)), 255);
    // At column 299 the value is 3 * (1 - 299) / 8 + 0.5 = -111.25, far under the range, and takes
    // its lowest colour instead of the no-data grey.
    EXPECT_EQ(EntryOf(a.At(l.mapX + 299, l.mapY + 1)), 0);
    // A value inside the range: 3 * -9 / 8 + 0.5 = -2.875, which lies (-2.875 + 5) / 5 = 0.425 of
    // the way from -5 to 0.
    EXPECT_TRUE(
        Same(a.At(l.mapX + 10, l.mapY + 1), mapfiles::ColorOf((3.0 * -9 / 8 + 0.5 + 5) / 5)));

    ProcessResult r =
        Tool({"render", dir.File("t.cof"), "--matrix", "3", "--out", dir.File("x.png")});
    // Matrices are numbered from 0, so 3 is the first number past the end of three; the TIFF names
    // the missing page in its own words.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("has 3 matrices, no matrix 3"), std::string::npos) << r.err;
    r = Tool({"render", dir.File("all.tif"), "--matrix", "3", "--out", dir.File("x.png")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no page 3"), std::string::npos) << r.err;
}

#if !defined(_WIN32)
TEST(CoftoolOutput, AnOutputReplacesItsNameWholeAndKeepsAnExistingFilesMode) {
    REQUIRE_UNPRIVILEGED();
    struct Case {
        const char* name;
        const char* before;  // "link" (to victim), a mode as octal text, or "" for none
        long limit;          // file size limit of the run, or -1
        bool unprivileged;
        // Whether the run should succeed; decides both the exit status and whether new content is
        // expected.
        bool written;
        unsigned mode;  // of the output afterwards; 0: that of a new file
    };
    // A new output is made as fopen would make it: 0666 under the creation mask.
    const mode_t mask = umask(0);
    // umask can be read only by setting it, so the old mask is put back at once.
    umask(mask);
    // With a mask of 022 this gives 0644.
    const unsigned newMode = 0666u & ~static_cast<unsigned>(mask);
    const Case cases[] = {
        {"new file", "", -1, false, true, 0},
        {"planted symbolic link", "link", -1, false, true, 0},
        {"existing file keeps its mode", "0640", -1, false, true, 0640},
        {"read-only file", "0444", -1, true, false, 0444},
        {"write that fails", "0644", 2000, false, false, 0644},
    };
    for (const char* out : {"o.npy", "o.tif", "o.png"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(out) + ": " + c.name);
            TempDir dir;
            // The coefficients alone take 2 x 4 x 40 x 30 = 9600 bytes, well over the 2000-byte
            // limit of the failing case for the two map formats.
            coftest::WriteExactCof(dir.File("t.cof"), coftest::MakeExactTable(2, 40, 30));
            const std::string path = dir.File(out);
            const std::string old = "the output of an earlier run";
            const std::string before = c.before;
            if (before == "link") {
                testsupport::WriteFile(dir.File("victim"), old);
                // The target is relative and so refers to the folder that holds the link.
                std::filesystem::create_symlink("victim", path);
            } else if (!before.empty()) {
                testsupport::WriteFile(path, old);
                // Set after the content is written, since a read-only file could not be filled
                // afterwards, and since the creation mask would otherwise change the bits. The
                // text is read as octal.
                chmod(path.c_str(), static_cast<mode_t>(std::stoul(before, nullptr, 8)));
            }
            if (c.unprivileged)
                testsupport::GiveToUnprivileged(dir.Path());
            std::vector<std::string> args = {
                Coftool(), std::string(out) == "o.png" ? "render" : "export", dir.File("t.cof")};
            if (std::string(out) == "o.png")
                args.push_back("--out");
            args.push_back(path);
            testsupport::ProcessOptions options;
            options.fileSizeLimit = c.limit;
            options.unprivileged = c.unprivileged;
            const ProcessResult r = testsupport::Run(args, options);
            EXPECT_EQ(r.exitCode, c.written ? 0 : 1) << r.err;

            struct stat info;
            // lstat looks at the name itself, so a link that is still there would be reported as a
            // link and fail the next check.
            ASSERT_EQ(lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            // 07777 keeps the permission bits and drops the file type.
            EXPECT_EQ(info.st_mode & 07777, c.mode != 0 ? c.mode : newMode);
            const std::string bytes = testsupport::ReadFile(path);
            EXPECT_EQ(bytes != old && !bytes.empty(), c.written);
            if (before == "link") {
                // The link has to be replaced, not followed: the file it pointed to keeps its
                // text.
                EXPECT_EQ(testsupport::ReadFile(dir.File("victim")), old);
            }
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
                names.push_back(entry.path().filename().string());
            // The table and the output make two names, and the link's target a third. The check
            // also runs after the failing cases, where a leftover is likeliest.
            EXPECT_EQ(names.size(), before == "link" ? 3u : 2u);  // no temporary file left
        }
    }
}
#endif

}  // namespace

namespace {

// How many pixels of the picture have exactly this colour.
int CountColour(const Decoded& png, mapfiles::Rgb colour) {
    // The match is exact, so the blended pixels at anti-aliased edges are not counted.
    int count = 0;
    for (int y = 0; y < png.height; ++y) {
        for (int x = 0; x < png.width; ++x)
            count += Same(png.At(x, y), colour) ? 1 : 0;
    }
    return count;
}

// Dark pixels (text, axes) in the rectangle.
int DarkIn(const Decoded& png, int x0, int y0, int x1, int y1) {
    // The right and lower limits are not included, so x1 may equal the picture's width. The
    // rectangle is not clipped and has to lie inside the picture.
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x)
            count += Dark(png.At(x, y)) ? 1 : 0;
    }
    return count;
}

TEST(CoftoolPlots, SweepAndValidationChartsShowTheirLinesPointsLegendAndLabels) {
    TempDir dir;
    ProcessResult r = testsupport::Run({testsupport::BinDir() + "/planegen", "--size", "96x72",
                                        "--planes", "6", "--spacing", "4", "--phase-noise",
                                        "0.01", "--out", dir.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Three orders and two values of intp make two lines of three points; the colour checks below
    // look for those two series.
    r = Tool({"sweep", dir.Path(), "--orders", "2-4", "--intp", "6,10", "--plot",
              dir.File("s.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Tool({"validate", dir.Path(), "--order", "3", "--intp", "10", "--plot",
              dir.File("v.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    Decoded sweep, validate;
    ASSERT_TRUE(DecodePng(dir.File("s.png"), &sweep));
    ASSERT_TRUE(DecodePng(dir.File("v.png"), &validate));
    for (const Decoded* png : {&sweep, &validate}) {
        // The charts have a fixed size, which is what allows the rectangles below to be given in
        // plain pixels.
        EXPECT_EQ(png->width, 760);
        EXPECT_EQ(png->height, 480);
        // A title across the top, tick labels left of the plot, an axis label
        // below it, and a legend at the right.
        EXPECT_GT(DarkIn(*png, 200, 10, 560, 40), 100);
        EXPECT_GT(DarkIn(*png, 30, 60, 80, 400), 50);
        EXPECT_GT(DarkIn(*png, 150, 440, 500, 475), 100);
        EXPECT_GT(DarkIn(*png, 560, 50, 760, 150), 100);
    }
    // One line (with its markers and legend sample) in each intp_order's
    // colour, and the ring around the best setting.
    EXPECT_GT(CountColour(sweep, mapfiles::SeriesColor(0, 2)), 40);
    EXPECT_GT(CountColour(sweep, mapfiles::SeriesColor(1, 2)), 40);
    EXPECT_GT(CountColour(sweep, mapfiles::Rgb{200, 30, 30}), 50);
    // The mean bars in red, and the samples' translucent points tint the plot
    // area: thousands of its pixels are neither white nor grid grey.
    EXPECT_GT(CountColour(validate, mapfiles::Rgb{200, 30, 30}), 100);
    int tinted = 0;
    for (int y = 60; y < 400; ++y) {
        for (int x = 100; x < 500; ++x) {
            const mapfiles::Rgb c = validate.At(x, y);
            // White, grey and black have three equal channels, so a difference between channels
            // means colour.
            tinted += c.r != c.g || c.g != c.b ? 1 : 0;
        }
    }
    // The area scanned is 400 x 340 = 136000 pixels, so 5000 is a little under 4 % of it.
    EXPECT_GT(tinted, 5000);
}

TEST(CoftoolPlots, TickLabelsAreWrittenForPeople) {
    struct Case {
        double value, step;
        const char* label;
    } cases[] = {
        {-200, 100, "\u2212200"}, {0, 100, "0"},       {1500, 500, "1500"},
        {0.05, 0.01, "0.05"},     {-0.035, 0.005, "\u22120.035"}, {2.5, 0.5, "2.5"},
        {1e-9 * 0.1, 1e-5, "1e-10"}, {3e7, 1e7, "3e+07"},
    };
    // The step decides the decimals: -0.035 in steps of 0.005 needs three. Negative labels use the
    // true minus sign U+2212 instead of a hyphen.
    for (const Case& c : cases)
        EXPECT_EQ(mapfiles::TickLabel(c.value, c.step), c.label) << c.value << " step " << c.step;
    // Ticks of a signed range: round steps, no exponent, zero among them.
    std::vector<mapfiles::Tick> ticks = mapfiles::TicksFor(-237, 204);
    ASSERT_GE(ticks.size(), 3u);
    bool zero = false;
    for (const mapfiles::Tick& t : ticks) {
        EXPECT_EQ(t.label.find('e'), std::string::npos) << t.label;
        // The text has to be exactly 0, so a zero that rounding turned into a tiny number or a
        // negative zero would not count.
        zero = zero || t.label == "0";
    }
    EXPECT_TRUE(zero);
    // The length is in characters, not bytes: the minus sign takes three bytes in UTF-8, so the
    // string has 6 bytes and 4 characters.
    EXPECT_EQ(mapfiles::TextLength("\u22120.5"), 4u);
}

TEST(CoftoolRender, SignedMapsAreCentredOnZeroInTheDivergingMapAndWordsAreDrawn) {
    TempDir dir;
    // 300 columns x 2 rows (no enlargement): -1 ... 3 along each row.
    const int w = 300, h = 2;
    std::vector<double> values;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c)
            values.push_back(-1.0 + 4.0 * c / (w - 1));
    }
    coftest::WriteNpy(dir.File("e.npy"), {h, w}, values);
    ProcessResult r = Tool({"render", dir.File("e.npy"), "--out", dir.File("e.png"), "--label",
                            "height error [mm]", "--title", "Error of the scene"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Decoded png;
    ASSERT_TRUE(DecodePng(dir.File("e.png"), &png));
    // The larger magnitude, 3, sets both ends of the range, although the data go down to -1 only;
    // that puts zero at the middle of the colour map.
    std::vector<mapfiles::Tick> ticks = mapfiles::TicksFor(-3, 3);  // symmetric around zero
    std::size_t labelChars = 1;
    for (const mapfiles::Tick& t : ticks)
        labelChars = std::max(labelChars, mapfiles::TextLength(t.label));
    // Uses TextLength for the labels, because counting bytes would make the minus signs too wide
    // and shift the layout away from the picture's.
    mapfiles::HeatMapLayout l = mapfiles::LayOutHeatMap(h, w, labelChars);
    ASSERT_EQ(png.width, l.width);
    // No --cmap was given, so the program has to choose this map itself from data with both signs.
    const auto diverging = mapfiles::ColorMapKind::Diverging;
    for (int c : {0, 75, 150, 299}) {
        const double v = values[static_cast<std::size_t>(c)];
        // The position in the map is (v + 3) / 6: column 0 with -1 gives a third, column 299 with
        // 3 gives 1.
        EXPECT_TRUE(Same(png.At(l.mapX + c, l.mapY + 1), mapfiles::ColorOf((v + 3) / 6, diverging)))
            << "column " << c;
    }
    // The bar's middle row is the map's neutral middle, its ends the map's ends.
    EXPECT_TRUE(Same(png.At(l.barX + 5, l.barY), mapfiles::ColorEntry(255, diverging)));
    EXPECT_TRUE(
        Same(png.At(l.barX + 5, l.barY + l.barHeight - 1), mapfiles::ColorEntry(0, diverging)));
    const mapfiles::Rgb middle = png.At(l.barX + 5, l.barY + l.barHeight / 2);
    // The diverging map is nearly white in the middle; a bright value in all three channels tells
    // it from the coloured halves.
    EXPECT_GT(middle.r, 230);
    EXPECT_GT(middle.g, 230);
    EXPECT_GT(middle.b, 230);
    // Title over the map, axis labels beside and under it, bar label at the right.
    EXPECT_GT(DarkIn(png, l.mapX, 0, l.width, l.mapY - 4), 60);
    EXPECT_GT(DarkIn(png, 0, l.mapY, 30, l.mapY + l.barHeight), 20);
    EXPECT_GT(DarkIn(png, l.mapX, l.mapY + h + 20, l.mapX + w, l.mapY + h + 48), 60);
    EXPECT_GT(DarkIn(png, l.barLabelX - 9, l.barY, l.barLabelX + 9, l.barY + l.barHeight), 60);

    // A chosen map is used as chosen; unknown names are refused with the list.
    r = Tool({"render", dir.File("e.npy"), "--out", dir.File("g.png"), "--cmap", "grey"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(DecodePng(dir.File("g.png"), &png));
    // -1 takes the first grey entry, so with a chosen map the range starts at the smallest value;
    // on the symmetric range it would lie a third of the way up.
    EXPECT_TRUE(
        Same(png.At(l.mapX, l.mapY), mapfiles::ColorEntry(0, mapfiles::ColorMapKind::Grey)));
    r = Tool({"render", dir.File("e.npy"), "--out", dir.File("x.png"), "--cmap", "jet"});
    // An unknown name is a usage error, so the message lists the names that are accepted.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("viridis, diverging (rdbu), grey (gray)"), std::string::npos) << r.err;
}

TEST(CoftoolInput, ToolsEndWithAMessageWhenMemoryRunsOut) {
#if defined(CALIB_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limit that this test sets";
#else
    TempDir dir;
    const std::string bin = testsupport::BinDir();
    struct Case {
        std::vector<std::string> argv;
        long limit;
        const char* message;
    } cases[] = {
        // A 60000 x 60000 test scene: 29 GB of heights.
        {{bin + "/planegen", "--size", "60000x60000", "--planes", "2", "--spacing", "60000",
          "--out", dir.Path(), "--scene", dir.Path()},
         1L << 30,
         "planegen: not enough memory"},
        // An image that grows as it is made: a small limit ends it soon.
        {{bin + "/hxfgen", dir.File("x.hxf"), "--width", "60000", "--height", "60000"},
         1L << 28,
         "hxfgen: not enough memory"},
    };
    for (const Case& c : cases) {
        testsupport::ProcessOptions limited;
        // Each case has its own limit, 1 GiB for planegen and 256 MiB for hxfgen.
        limited.addressSpaceLimit = c.limit;
        ProcessResult r = testsupport::Run(c.argv, limited);
        // Status 1 with a message means that the failed allocation was caught; a program that
        // aborts would end by a signal and print no such line.
        EXPECT_EQ(r.exitCode, 1) << c.argv[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
#endif
}

}  // namespace

namespace {

// The stream form: maps, a folder and a stack, each output named after its
// input and byte for byte what the one-map form writes; no output may
// replace an input.
TEST_F(CoftoolApply, StreamWritesEachMapsHeightsUnderItsNameAsTheOneMapFormDoes) {
    ASSERT_EQ(Tool({"apply", dir.File("t.cof"), dir.File("phase.npy"), dir.File("one.npy")}).exitCode,
              0);
    // One reference serves the four outputs below, as each input map holds the same phases.
    const std::string one = testsupport::ReadFile(dir.File("one.npy"));
    ASSERT_EQ(mkdir(dir.File("maps").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.File("out").c_str(), 0700), 0);
    // Stored as 32-bit floats while b.npy has 64 bits; the heights still have to agree to the last
    // byte, which the exact phases permit.
    coftest::WriteNpy(dir.File("maps/a.npy"), {kHeight, kWidth}, phases, "<f4");
    coftest::WriteNpy(dir.File("maps/b.npy"), {kHeight, kWidth}, phases);
    std::vector<double> stack = phases;
    // Two pages of equal content. Their outputs get the stack's name and a four-digit page number
    // counted from 0.
    stack.insert(stack.end(), phases.begin(), phases.end());
    coftest::WriteNpy(dir.File("stack.npy"), {2, kHeight, kWidth}, stack);
    // A folder and a single file are mixed in one call, and the results of both go to the same
    // output folder.
    ProcessResult r = Tool({"apply", dir.File("t.cof"), dir.File("maps"), dir.File("stack.npy"),
                            "--out-dir", dir.File("out")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"a.npy", "b.npy", "stack-0000.npy", "stack-0001.npy"}) {
        EXPECT_EQ(testsupport::ReadFile(dir.File(std::string("out/") + name)), one) << name;
    }
    // The folder of the inputs as --out-dir: the outputs would replace them.
    r = Tool({"apply", dir.File("t.cof"), dir.File("maps/a.npy"), "--out-dir", dir.File("maps")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(": not replaced"), std::string::npos) << r.err;
    // Options of the single form that name one output are not the stream's.
    r = Tool({"apply", dir.File("t.cof"), dir.File("maps"), "--out-dir", dir.File("out"),
              "--errors", dir.File("e.npy")});
    // In the stream form --errors takes no file name, so one given after it does not make a valid
    // command line.
    EXPECT_EQ(r.exitCode, 2);
    r = Tool({"apply", dir.File("t.cof"), dir.File("maps"), "--out-dir", dir.File("out"),
              "--truth-rays", dir.File("rays.npy")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("not for --out-dir"), std::string::npos) << r.err;
}

// The side outputs of the stream: each map's errors against its namesake in a
// truth folder (the same page of a stack) or against one truth map, byte for
// byte the single form's, with the single form's statistics after a line
// naming the map; none may replace an input.
TEST_F(CoftoolApply, StreamComparesEachMapWithItsTruthAsTheOneMapFormDoes) {
    std::vector<double> truthValues(phases.size()), other(phases.size()), mask(phases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        // Errors that change from pixel to pixel, from -0.5 to 0.5 in steps of 0.25 in the truth.
        // The second truth uses another pattern, so pairing a map with the wrong truth changes the
        // error bytes.
        truthValues[i] = Exact(static_cast<int>(i)) + 0.25 * static_cast<double>(i % 5) - 0.5;
        other[i] = Exact(static_cast<int>(i)) - 0.125 * static_cast<double>(i % 3);
        // Leaves out pixels 3, 10 and 17, so 21 of the 24 count in the statistics.
        mask[i] = i % 7 == 3 ? 0.0 : 1.0;
    }
    for (const char* folder : {"maps", "truth", "out"})
        ASSERT_EQ(mkdir(dir.File(folder).c_str(), 0700), 0);
    coftest::WriteNpy(dir.File("maps/a.npy"), {kHeight, kWidth}, phases, "<f4");
    // Page 1 gets half the phases, so the two pages have different heights and a mix-up of pages
    // is visible.
    std::vector<double> stack = phases;
    for (double p : phases)
        stack.push_back(p * 0.5);
    coftest::WriteNpy(dir.File("maps/s.npy"), {2, kHeight, kWidth}, stack);
    coftest::WriteNpy(dir.File("truth/a.npy"), {kHeight, kWidth}, truthValues);
    // Page 0 of the truth belongs to the other pattern and page 1 to the first, which is why
    // t1.npy below holds truthValues.
    std::vector<double> truthStack = other;
    truthStack.insert(truthStack.end(), truthValues.begin(), truthValues.end());
    coftest::WriteNpy(dir.File("truth/s.npy"), {2, kHeight, kWidth}, truthStack);
    coftest::WriteNpy(dir.File("m.npy"), {kHeight, kWidth}, mask);
    // Page 1 of the stack cut out as a map of its own, for the single form to work on.
    coftest::WriteNpy(dir.File("s1.npy"), {kHeight, kWidth},
                      std::vector<double>(stack.begin() + kWidth * kHeight, stack.end()));
    coftest::WriteNpy(dir.File("t1.npy"), {kHeight, kWidth}, truthValues);

    // --errors stands without a value: the error maps are named after the height maps, a.npy
    // giving a.errors.npy in the output folder.
    ProcessResult r = Tool({"apply", dir.File("t.cof"), dir.File("maps"), "--out-dir",
                            dir.File("out"), "--truth", dir.File("truth"), "--errors", "--mask",
                            dir.File("m.npy")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each map as the single form makes it: a, and page 1 of the stack with
    // page 1 of its truth.
    struct Single {
        const char* phase;
        const char* truth;
        const char* heights;
        const char* errors;
    };
    for (const Single& one : {Single{"maps/a.npy", "truth/a.npy", "out/a.npy", "out/a.errors.npy"},
                              Single{"s1.npy", "t1.npy", "out/s-0001.npy",
                                     "out/s-0001.errors.npy"}}) {
        ProcessResult single =
            Tool({"apply", dir.File("t.cof"), dir.File(one.phase), dir.File("h.npy"), "--truth",
                  dir.File(one.truth), "--errors", dir.File("e.npy"), "--mask", dir.File("m.npy")});
        ASSERT_EQ(single.exitCode, 0) << single.err;
        EXPECT_EQ(testsupport::ReadFile(dir.File(one.heights)), testsupport::ReadFile(dir.File("h.npy")))
            << one.heights;
        EXPECT_EQ(testsupport::ReadFile(dir.File(one.errors)), testsupport::ReadFile(dir.File("e.npy")))
            << one.errors;
        // The single run's statistics must appear in the stream's text word for word, so both
        // forms have to print them alike.
        EXPECT_NE(r.out.find(single.out), std::string::npos) << r.out << "\n" << single.out;
    }
    // The heading names the file and, for a stack, the page, directly before the statistics that
    // belong to it.
    EXPECT_NE(r.out.find(dir.File("maps/s.npy") + " page 1\nvalid pixels"), std::string::npos)
        << r.out;
    EXPECT_TRUE(testsupport::FileExists(dir.File("out/s-0000.errors.npy")));
    // One truth map for every map.
    ASSERT_EQ(mkdir(dir.File("out2").c_str(), 0700), 0);
    r = Tool({"apply", dir.File("t.cof"), dir.File("maps/a.npy"), "--out-dir", dir.File("out2"),
              "--truth", dir.File("t1.npy"), "--errors"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ProcessResult single = Tool({"apply", dir.File("t.cof"), dir.File("maps/a.npy"),
                                 dir.File("h.npy"), "--truth", dir.File("t1.npy"), "--errors",
                                 dir.File("e.npy")});
    ASSERT_EQ(single.exitCode, 0) << single.err;
    // The complete text is compared: for a file that is not a stack the heading is the bare path
    // without a page.
    EXPECT_EQ(r.out, dir.File("maps/a.npy") + "\n" + single.out);
    EXPECT_EQ(testsupport::ReadFile(dir.File("out2/a.errors.npy")),
              testsupport::ReadFile(dir.File("e.npy")));

    // The truth folder as --out-dir: the heights would replace the truths.
    const std::string truthBefore = testsupport::ReadFile(dir.File("truth/a.npy"));
    r = Tool({"apply", dir.File("t.cof"), dir.File("maps"), "--out-dir", dir.File("truth"),
              "--truth", dir.File("truth")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(": not replaced"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::ReadFile(dir.File("truth/a.npy")), truthBefore);
    // An errors map that would replace the mask.
    std::string maskName = dir.File("out3");
    ASSERT_EQ(mkdir(maskName.c_str(), 0700), 0);
    // The mask gets the very name that the error map of a.npy would have in this folder, so the
    // clash is with a side output and not with the heights.
    coftest::WriteNpy(dir.File("out3/a.errors.npy"), {kHeight, kWidth}, mask);
    r = Tool({"apply", dir.File("t.cof"), dir.File("maps/a.npy"), "--out-dir", dir.File("out3"),
              "--truth", dir.File("t1.npy"), "--errors", "--mask", dir.File("out3/a.errors.npy")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(": not replaced"), std::string::npos) << r.err;
    // A map without its namesake in the truth folder.
    testsupport::WriteFile(dir.File("maps/lone.npy"), testsupport::ReadFile(dir.File("maps/a.npy")));
    r = Tool({"apply", dir.File("t.cof"), dir.File("maps"), "--out-dir", dir.File("out"),
              "--truth", dir.File("truth")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("truth/lone.npy"), std::string::npos) << r.err;
    // --errors without --truth, --xyz without --lateral.
    for (const char* option : {"--errors", "--xyz"}) {
        // Each option depends on another that is missing here, so the run ends as a usage error.
        r = Tool({"apply", dir.File("t.cof"), dir.File("maps/a.npy"), "--out-dir",
                  dir.File("out2"), option});
        EXPECT_EQ(r.exitCode, 2) << option;
    }
}

}  // namespace
