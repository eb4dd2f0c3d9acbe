// mexrun, our host program, run as a child process: how it turns tokens into
// arguments, what it prints, its exit codes, and the .npy files it writes.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <complex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hxftestfile.h"
#include "npy.h"
#include "testsupport.h"

namespace {

using testsupport::ProcessResult;

// The tests start the child in temporary folders and once in "/", so this path has to stay usable
// whatever working directory the child is given.
std::string Mexrun() {
    return testsupport::BinDir() + "/mexrun";
}

// Each token stays its own vector element behind the program's path, so "1 2" and the empty string
// must each reach mexrun as one argument. The default of -1 for the address space limit is handed
// on unchanged; the allocation test passes 1 GiB instead. A test that needs another limit, such as
// one on file size, fills in ProcessOptions itself.
ProcessResult RunMexrun(const std::vector<std::string>& args, const std::string& cwd,
                        long addressSpaceLimit = -1) {
    std::vector<std::string> argv{Mexrun()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProcessOptions options;
    options.workingDirectory = cwd;
    options.addressSpaceLimit = addressSpaceLimit;
    return testsupport::Run(argv, options);
}

// The option goes in front of the other tokens because mexrun takes its options before the plug-in
// name; behind the name it would become an argument of the probe. The vector is taken by value, so
// the caller's list does not change.
std::vector<std::string> Probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"--module-dir", PROBE_DIR});
    return args;
}

// A single run covers all the tokens, so the number in each "argN" line also shows that none was
// dropped, split or reordered: the fifteen cases become arg1 to arg15, and the two --str tokens
// become arg16 and arg17.
TEST(Mexrun, TurnsWholeNumbersIntoDoublesAndEverythingElseIntoText) {
    testsupport::TempDir dir;
    struct Case {
        const char* token;
        const char* shown;  // what the probe prints for it
    };
    // A token becomes a double when the whole of it is a plain decimal number or "-Inf". The text
    // rows mark where this is stricter than a bare strtod, which skips the blank in " 5", accepts
    // "infinity" and "0x10", and stops after the 1 in "1e".
    const Case cases[] = {
        {"5", "double 1x1 5"},
        {"-2.5e3", "double 1x1 -2500"},
        {"0.125", "double 1x1 0.125"},
        {"+7", "double 1x1 7"},
        {"abc", "char 1x3 [abc]"},
        {"5x", "char 1x2 [5x]"},
        {"1 2", "char 1x3 [1 2]"},
        {" 5", "char 1x2 [ 5]"},
        {"5 ", "char 1x2 [5 ]"},
        {"", "char 0x0 []"},
        {"image.hxf", "char 1x9 [image.hxf]"},
        {"-Inf", "double 1x1 -inf"},
        {"infinity", "char 1x8 [infinity]"},
        {"0x10", "char 1x4 [0x10]"},
        {"1e", "char 1x2 [1e]"},
    };
    // The name stands before the cases, so "-2.5e3" and "-Inf" are read as arguments and not as
    // options in spite of their leading dash.
    std::vector<std::string> args{"probe"};
    for (const Case& c : cases)
        args.push_back(c.token);
    // --str keeps a number as text, and takes option-like tokens too.
    args.insert(args.end(), {"--str", "42", "--str", "--nargout"});
    ProcessResult r = RunMexrun(Probe(args), dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected;
    // Counts from 1, as the probe prints k + 1 for its zero-based index.
    int k = 1;
    for (const Case& c : cases)
        expected += "arg" + std::to_string(k++) + " " + c.shown + "\n";
    expected += "arg" + std::to_string(k++) + " char 1x2 [42]\n";
    expected += "arg" + std::to_string(k++) + " char 1x9 [--nargout]\n";
    // The whole text is compared, so an extra line or a different order fails as well as a wrong
    // value.
    EXPECT_EQ(r.out, expected);
}

// The probe gives output k the shape k x 3 and adds k/8 to its elements, so swapped outputs, a
// transposed matrix or a wrong element order all show up in the files. The second half uses
// Pendrake to look at runs without --out.
TEST(Mexrun, SummarisesOutputsAndWritesThemAsNpy) {
    testsupport::TempDir dir;
    ProcessResult r =
        RunMexrun(Probe({"--nargout", "2", "--out", dir.Path(), "probe", "1"}), dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // What the plug-in prints comes first, then one line per output.
    EXPECT_EQ(r.out,
              "arg1 double 1x1 1\n"
              "out1 = double 1x3 -> " +
                  dir.File("out1.npy") +
                  "\n"
                  "out2 = double 2x3 -> " +
                  dir.File("out2.npy") + "\n");
    for (int k = 1; k <= 2; ++k) {
        npy::Array a;
        std::string error;
        ASSERT_TRUE(npy::Read(dir.File("out" + std::to_string(k) + ".npy"), &a, &error)) << error;
        EXPECT_EQ(a.type, npy::DType::Float64);
        // The shape is checked with ASSERT because the byte offsets below are computed from it;
        // reading on with another shape could leave the buffer.
        ASSERT_EQ(a.shape, (std::vector<std::size_t>{static_cast<std::size_t>(k), 3}));
        ASSERT_TRUE(a.fortranOrder);
        ASSERT_EQ(a.data.size(), static_cast<std::size_t>(k) * 3 * 8);
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < k; ++i) {
                double v;
                // The elements lie column by column, so (i, j) is element j * k + i, 8 bytes each.
                // For out2, (1, 2) is element 5 at byte 40 and must hold 10 + 2 + 0.25 = 12.25.
                // The value is copied out with memcpy because the data is addressed in bytes and
                // need not be aligned for a double.
                std::memcpy(&v, &a.data[8 * (j * k + i)], 8);
                EXPECT_EQ(v, 10 * i + j + k / 8.0) << "out" << k << " (" << i << "," << j << ")";
            }
        }
    }

    // Without --out nothing is written; outputs left unassigned are named.
    testsupport::TempDir other;
    // The same command is run before and after a.hxf exists. The first run has to fail, which
    // shows that the success below comes from reading that file in the child's working directory.
    r = RunMexrun({"--nargout", "3", "Pendrake", "a.hxf"}, other.Path());
    ASSERT_EQ(r.exitCode, 1);
    testsupport::WriteFile(other.File("a.hxf"), hxftest::WellFormed(2, 2, true));
    r = RunMexrun({"--nargout", "3", "Pendrake", "a.hxf"}, other.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Pendrake fills two outputs of the three requested. The third is reported as not assigned,
    // and the run still counts as a success with exit code 0.
    EXPECT_EQ(r.out, "out1 = complex double 2x2\nout2 = uint8 2x2\nout3 = (not assigned)\n");
    EXPECT_FALSE(testsupport::FileExists(other.File("out1.npy")));
}

TEST(Mexrun, ReportsRaisedErrorsWithThePluginsName) {
    testsupport::TempDir dir;
    // The probe raises the bare text "it broke" before it prints any argument. The "probe: " in
    // front and the line break at the end are therefore mexrun's work, and standard output must
    // stay empty.
    ProcessResult r =
        RunMexrun(Probe({"--nargout", "1", "probe", "raise", "it broke"}), dir.Path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "probe: it broke\n");
    EXPECT_EQ(r.out, "");

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The file exists but holds just 100 zero bytes, too few for the header. In the row without
    // --nargout the same file shows that the call is refused for its output count, before the file
    // matters.
    testsupport::WriteFile(dir.File("short.hxf"), std::string(100, '\0'));
    // The token 7 reaches Pendrake as a double and not as a file name, which is why that row ends
    // in the syntax message and not in "file not found".
    const Case cases[] = {
        // No output requested: the plug-in refuses the call.  Its message ends in a
        // newline, which is not doubled.
        {{"Pendrake", "short.hxf"}, "Pendrake: Syntax: [img,mask] = Pendrake(filename)\n"},
        {{"--nargout", "1", "Pendrake"}, "Pendrake: Syntax: [img,mask] = Pendrake(filename)\n"},
        {{"--nargout", "1", "Pendrake", "7"},
         "Pendrake: Syntax: [img,mask] = Pendrake(filename)\n"},
        {{"--nargout", "1", "Pendrake", "missing.hxf"},
         "Pendrake: HXF file not found: missing.hxf\n"},
        {{"--nargout", "2", "Pendrake", "short.hxf"},
         "Pendrake: Problem reading header from HXF file: short.hxf\n"},
    };
    for (const Case& c : cases) {
        r = RunMexrun(c.args, dir.Path());
        EXPECT_EQ(r.exitCode, 1) << c.err;
        // Compared whole, so a doubled line break or a second message would fail the row.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
}

TEST(Mexrun, ExitsWith2OnBadUsage) {
    testsupport::TempDir dir;
    // The rows cover an empty command line, options at the end without their value, counts that
    // are not whole numbers of zero or more, a missing plug-in name, an unknown option, and --str
    // with no token after it. Exit code 2 keeps these apart from the 1 of a plug-in that failed.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--nargout"},
        {"--nargout", "two", "Pendrake", "a.hxf"},
        {"--nargout", "-1", "Pendrake", "a.hxf"},
        {"--nargout", "1.5", "Pendrake", "a.hxf"},
        {"--nargout", "1"},
        {"--out"},
        {"--module-dir"},
        {"--bogus", "Pendrake"},
        {"--nargout", "1", "Pendrake", "--str"},
    };
    for (const auto& args : cases) {
        // The tokens are joined in brackets to name the row in a failure message; the row without
        // arguments shows as an empty string.
        std::string shown;
        for (const auto& a : args)
            shown += "[" + a + "]";
        ProcessResult r = RunMexrun(args, dir.Path());
        EXPECT_EQ(r.exitCode, 2) << shown;
        // The usage line is searched for anywhere in the error text, which leaves room for a
        // message about the particular mistake.
        EXPECT_NE(
            r.err.find("usage: mexrun [--nargout N] [--out DIR] [--module-dir DIR] NAME ARG..."),
            std::string::npos)
            << shown << ": " << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
    ProcessResult help = RunMexrun({"--help"}, dir.Path());
    EXPECT_EQ(help.exitCode, 0);
    // Calling rfind with position 0 can match at the very start only, so this is a "starts with"
    // test. The same form is used further down.
    EXPECT_EQ(help.out.rfind("usage: mexrun", 0), 0u) << help.out;  // asked for: on the output
    EXPECT_EQ(help.err, "");
}

TEST(Mexrun, FailsWhenThePluginCannotBeLoadedOrItsOutputsWritten) {
    testsupport::TempDir dir;
    // The module folder is the empty temporary folder, so there is no plug-in to load.
    ProcessResult r = RunMexrun({"--module-dir", dir.Path(), "Pendrake", "a.hxf"}, dir.Path());
    EXPECT_EQ(r.exitCode, 1);
    // The start of the message is compared and the rest left open, since the library's extension
    // and the loader's reason differ between systems.
    EXPECT_EQ(r.err.rfind("mexrun: cannot load " + dir.File("Pendrake"), 0), 0u) << r.err;

    testsupport::WriteFile(dir.File("a.hxf"), hxftest::WellFormed(2, 2, true));
    // mexrun is expected to report a missing output folder and not to create it. The input file is
    // valid, so the failure can come only from writing out1.npy.
    r = RunMexrun({"--nargout", "1", "--out", dir.File("no such folder"), "Pendrake", "a.hxf"},
                  dir.Path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("mexrun: cannot create " + dir.File("no such folder/out1.npy")),
              std::string::npos)
        << r.err;
}

// Reads an .npy output of Pendrake and checks it against the file's pixels.
void ExpectImageNpy(const std::string& path, std::size_t width, std::size_t height) {
    npy::Array a;
    std::string error;
    // An ASSERT in a helper like this one leaves the helper and not the calling test, which
    // carries on with its next statement after the failure has been recorded.
    ASSERT_TRUE(npy::Read(path, &a, &error)) << error;
    EXPECT_EQ(a.type, npy::DType::Complex128);
    // Rows come first: an image 4 pixels wide and 3 high has the shape {3, 4}.
    ASSERT_EQ(a.shape, (std::vector<std::size_t>{height, width}));
    ASSERT_TRUE(a.fortranOrder);
    // Each pixel takes 16 bytes, two doubles. For a width or height of 0 the data must be empty,
    // and the loops below do not run.
    ASSERT_EQ(a.data.size(), width * height * 16);
    for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            double re, im;
            // The .npy file is ordered by column and the HXF file by row. With width 4 and height
            // 3, pixel i = 1, j = 2 is element 2 * 3 + 1 = 7 here, its real part at byte 112 and
            // its imaginary part at 120, while its index in the file is 1 * 4 + 2 = 6.
            std::memcpy(&re, &a.data[16 * (j * height + i)], 8);
            std::memcpy(&im, &a.data[16 * (j * height + i) + 8], 8);
            std::complex<double> want = hxftest::ExpectedPixel(i * width + j, 8 * width * height);
            EXPECT_EQ(re, want.real()) << i << "," << j;
            EXPECT_EQ(im, want.imag()) << i << "," << j;
        }
    }
}

#if !defined(_WIN32)
// The folder is used for two runs of the same command: the first is stopped by a file size limit
// and must leave the link and its target as they were, the second succeeds and must put a regular
// file in the link's place.
TEST(Mexrun, OutputsReplaceTheirNamesWholeAndNeverFollowALink) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("a.hxf"), hxftest::WellFormed(40, 30, true));
    testsupport::WriteFile(dir.File("victim"), "someone else's file");
    // The link's target is relative, so it resolves inside the temporary folder. Writing through
    // out1.npy would overwrite victim, which the checks on its text would catch.
    std::filesystem::create_symlink("victim", dir.File("out1.npy"));
    testsupport::WriteFile(dir.File("out2.npy"), "an earlier mask");
    // The mode is set explicitly so that the second run can be checked for handing it on to the
    // file that replaces the old mask.
    chmod(dir.File("out2.npy").c_str(), 0640);
    const std::vector<std::string> args = {"--nargout", "2",        "--out",
                                           dir.Path(),  "Pendrake", "a.hxf"};

    // Room for the mask (1 200 bytes) but not for the image (19 200 bytes).
    std::vector<std::string> argv{Mexrun()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The options are filled in by hand because RunMexrun has no parameter for the file size
    // limit.
    testsupport::ProcessOptions limited;
    limited.workingDirectory = dir.Path();
    limited.fileSizeLimit = 5000;
    ProcessResult r = testsupport::Run(argv, limited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("mexrun: cannot write " + dir.File("out1.npy")), std::string::npos)
        << r.err;
    // After the failed write the name must still be the link: the old entry may be replaced only
    // once the new file is complete.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("out1.npy")));
    EXPECT_EQ(testsupport::ReadFile(dir.File("victim")), "someone else's file");

    r = RunMexrun(args, dir.Path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File("out1.npy")));
    ExpectImageNpy(dir.File("out1.npy"), 40, 30);
    EXPECT_EQ(testsupport::ReadFile(dir.File("victim")), "someone else's file");
    struct stat info;
    ASSERT_EQ(stat(dir.File("out2.npy").c_str(), &info), 0);
    // The mask 07777 removes the file type bits from st_mode and leaves the permissions to
    // compare.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // The 40 x 30 mask alone takes 1200 bytes, and the .npy header comes on top, so a complete
    // file is larger than that.
    EXPECT_GT(info.st_size, 1200);
    std::size_t names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        (void)entry;
        // Each directory entry is counted whatever its name, so a temporary file left by either
        // run would raise the count above four.
        ++names;
    }
    EXPECT_EQ(names, 4u);  // a.hxf, victim, out1.npy, out2.npy: no temporary file
}
#endif

// With filled false a mask of zeros is expected: for an HXF file without a mask the second output
// still has the full size and type.
void ExpectMaskNpy(const std::string& path, std::size_t width, std::size_t height, bool filled) {
    npy::Array a;
    std::string error;
    ASSERT_TRUE(npy::Read(path, &a, &error)) << error;
    EXPECT_EQ(a.type, npy::DType::Uint8);
    ASSERT_EQ(a.shape, (std::vector<std::size_t>{height, width}));
    ASSERT_TRUE(a.fortranOrder);
    ASSERT_EQ(a.data.size(), width * height);
    for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            unsigned char want = filled ? hxftest::SampleMask(i * width + j) : 0;
            // One byte per element, again by column here and by row in the file: in a mask of
            // width 4 and height 3, i = 1, j = 2 is byte 7 of the data and sample 6 of the file.
            EXPECT_EQ(a.data[j * height + i], want) << i << "," << j;
        }
    }
}

TEST(Mexrun, WritesPendrakesImageAndMaskWithMatlabsShape) {
    testsupport::TempDir dir;
    struct Case {
        std::size_t width, height;
        bool mask;
    };
    // Widths and heights differ, so a transposed result cannot pass. The sizes with a 0 have to
    // give empty arrays that keep both dimensions, such as 4x0 for width 0 and height 4.
    const Case cases[] = {{4, 3, true}, {2, 3, false}, {1, 6, true}, {0, 4, true}, {5, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // The cases share one folder, so each pass replaces the input and both outputs of the pass
        // before it.
        testsupport::WriteFile(
            dir.File("in.hxf"),
            hxftest::WellFormed(static_cast<int>(c.width), static_cast<int>(c.height), c.mask));
        ProcessResult r =
            RunMexrun({"--nargout", "2", "--out", dir.Path(), "Pendrake", "in.hxf"}, dir.Path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // mexrun prints rows by columns, the reverse of the trace above: the case traced as "4x3"
        // is shown as 3x4.
        std::string size = std::to_string(c.height) + "x" + std::to_string(c.width);
        EXPECT_EQ(r.out, "out1 = complex double " + size + " -> " + dir.File("out1.npy") +
                             "\nout2 = uint8 " + size + " -> " + dir.File("out2.npy") + "\n");
        ExpectImageNpy(dir.File("out1.npy"), c.width, c.height);
        ExpectMaskNpy(dir.File("out2.npy"), c.width, c.height, c.mask);
    }
}

// The interpreter's existence is checked before it is started; the import then tells by its exit
// code whether NumPy is installed.
bool HaveNumPy() {
    if (!testsupport::FileExists("/usr/bin/python3"))
        return false;
    return testsupport::Run({"/usr/bin/python3", "-c", "import numpy"}).exitCode == 0;
}

TEST(Mexrun, ItsNpyFilesReadBackInNumPy) {
    REQUIRE_TOOL(HaveNumPy(), "/usr/bin/python3 with NumPy");
    testsupport::TempDir dir;
    const std::size_t width = 5, height = 3;
    testsupport::WriteFile(dir.File("in.hxf"), hxftest::WellFormed(5, 3, true));
    ProcessResult r =
        RunMexrun({"--nargout", "2", "--out", dir.Path(), "Pendrake", "in.hxf"}, dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // NumPy prints type, shape and every element by row and column, exactly.
    const char* script =
        "import sys, numpy as np\n"
        "img = np.load(sys.argv[1]); mask = np.load(sys.argv[2])\n"
        "print(img.dtype, img.shape, mask.dtype, mask.shape)\n"
        "for i in range(img.shape[0]):\n"
        "    for j in range(img.shape[1]):\n"
        "        print(i, j, img[i, j].real.hex(), img[i, j].imag.hex(), int(mask[i, j]))\n";
    ProcessResult py = testsupport::Run(
        {"/usr/bin/python3", "-c", script, dir.File("out1.npy"), dir.File("out2.npy")});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::istringstream lines(py.out);
    std::string first;
    std::getline(lines, first);
    // NumPy's shape is (rows, columns), so height 3 comes before width 5.
    EXPECT_EQ(first, "complex128 (3, 5) uint8 (3, 5)");
    std::size_t seen = 0;
    std::size_t i, j;
    std::string re, im;
    int m;
    // The loop ends at the end of the text and also at the first field that does not parse. The
    // count checked after it, 15 for 5 x 3, is what reveals output that was cut short.
    while (lines >> i >> j >> re >> im >> m) {
        ASSERT_LT(i, height);
        ASSERT_LT(j, width);
        std::complex<double> want = hxftest::ExpectedPixel(i * width + j, 8 * width * height);
        // Python's hex() writes a double without rounding, and strtod reads that notation back to
        // the same value, so the comparison can be exact. The fields are taken as strings first
        // because stream extraction into a double is not dependable for hexadecimal text.
        EXPECT_EQ(std::strtod(re.c_str(), nullptr), want.real()) << re;
        EXPECT_EQ(std::strtod(im.c_str(), nullptr), want.imag()) << im;
        EXPECT_EQ(m, hxftest::SampleMask(i * width + j));
        ++seen;
    }
    EXPECT_EQ(seen, width * height);
}

TEST(Mexrun, ReadsTheSampleWriterFilesFromAnyFolder) {
    // hxfgen's output read with mexrun started elsewhere: the plug-in folder is
    // found from the program itself.
    testsupport::TempDir dir;
    ProcessResult gen = testsupport::Run(
        {testsupport::BinDir() + "/hxfgen", dir.File("s.hxf"), "--width", "6", "--height", "4"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    // The working directory is "/", so both the input file and the output folder are given by
    // their full paths.
    ProcessResult r =
        RunMexrun({"--nargout", "2", "--out", dir.Path(), "Pendrake", dir.File("s.hxf")}, "/");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    npy::Array img, mask;
    std::string error;
    ASSERT_TRUE(npy::Read(dir.File("out1.npy"), &img, &error)) << error;
    ASSERT_TRUE(npy::Read(dir.File("out2.npy"), &mask, &error)) << error;
    EXPECT_EQ(img.shape, (std::vector<std::size_t>{4, 6}));
    EXPECT_EQ(mask.shape, (std::vector<std::size_t>{4, 6}));
    // The sample's pixels have amplitude between 0.5 and 1 and its mask is 0 or 1,
    // set at the centre.
    for (std::size_t k = 0; k < 24; ++k) {
        double re, im;
        std::memcpy(&re, &img.data[16 * k], 8);
        std::memcpy(&im, &img.data[16 * k + 8], 8);
        double amplitude = std::abs(std::complex<double>(re, im));
        EXPECT_GE(amplitude, 0.5 - 1e-6) << k;
        EXPECT_LE(amplitude, 1.0 + 1e-6) << k;
        EXPECT_LE(mask.data[k], 1) << k;
    }
    // Element 2 * 4 + 1 = 9 lies in column 2 of a matrix with 4 rows. Read by row, the same pixel
    // would be element 1 * 6 + 2 = 8.
    EXPECT_EQ(mask.data[2 * 4 + 1], 1);  // row 1, column 2
}

TEST(Mexrun, CutsLongFileNamesTo254Characters) {
    testsupport::TempDir dir;
    std::string path = hxftest::LongPath(dir.Path(), 254);
    ASSERT_EQ(path.size(), 254u);
    testsupport::WriteFile(path, hxftest::WellFormed(3, 2, false));
    // The argument is 354 characters long and its first 254 name the file. The run can succeed
    // only if the cut falls exactly there, as one character more or less would name another file.
    ProcessResult r =
        RunMexrun({"--nargout", "1", "--out", dir.Path(), "Pendrake", path + std::string(100, 'x')},
                  dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectImageNpy(dir.File("out1.npy"), 3, 2);

    // Again 254 characters, 253 of the existing path and a changed last one. The error must show
    // the cut name without the 300 characters added behind it, so the message tells which file was
    // looked for.
    std::string missing = path.substr(0, 253) + "q";
    r = RunMexrun({"--nargout", "1", "Pendrake", missing + std::string(300, 'x')}, dir.Path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Pendrake: HXF file not found: " + missing + "\n");
}

TEST(Mexrun, RefusesAnImageThatCannotBeAllocatedWithTheAllocationMessage) {
#if defined(CALIB_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limit that this test sets";
#else
    // A well-formed header of 16384 x 16384 pixels: 2 GiB of image buffer, 4 GiB
    // of complex output.  With the address space limited to 1 GiB it cannot be
    // read (on 32-bit hosts its output exceeds the address space).
    testsupport::TempDir dir;
    hxftest::Header h{16384, 16384, 0, 0, 0, 0};
    // The file holds the header alone. As the expected message is about memory and not about
    // missing pixels, the buffers have to be requested before the pixel data is read.
    testsupport::WriteFile(dir.File("big.hxf"), hxftest::HeaderBytes(h));
    ProcessResult r = RunMexrun({"--nargout", "2", "Pendrake", "big.hxf"}, dir.Path(), 1L << 30);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Pendrake: Not enough memory to read HXF file: big.hxf\n");
#endif
}

}  // namespace

namespace {

// mexrun's exit status for a table build: Mirelund prints its failures and
// returns normally; mexrun reads its console and says in one line why it
// counts the run as failed.
TEST(MexrunBuild, ExitsWith1WhenTheBuildFailedAndSaysWhy) {
    struct Case {
        const char* name;
        std::vector<std::string> args;                           // after "Mirelund"
        std::function<void(const testsupport::TempDir&)> spoil;  // of the good planes
        const char* reason;                                      // in the one line; null: success
    };
    // Replaces a plane file that planegen made, or creates it if it is absent.
    auto plane = [](const testsupport::TempDir& dir, int k, const std::string& text) {
        testsupport::WriteFile(dir.File("plane" + std::to_string(k) + ".txt"), text);
    };
    // Coefficient file, width 40, height 30, 4 planes, order 3 and 6 terms in the phase surface.
    // The size and the number of planes must agree with the planegen call in the loop.
    const std::vector<std::string> good = {"surfaces.cof", "40", "30", "4", "3", "6"};
    const std::vector<Case> cases = {
        {"good", good, nullptr, nullptr},
        {"commas", good,
         [&](const testsupport::TempDir& d) { plane(d, 2, "0,0,1.5,5\n4,0,1.7,5\n"); },
         "plane2.txt gave 0 samples, fewer than the 6 terms of its phase surface"},
        {"a header line", good,
         [&](const testsupport::TempDir& d) {
             // The good file is read in full before it is written again with the extra line.
             // Scanning stops at the "x" of that line, so none of the samples behind it counts.
             plane(d, 3, "x y phase z\n" + testsupport::ReadFile(d.File("plane3.txt")));
         },
         "plane3.txt gave 0 samples, fewer than the 6 terms of its phase surface"},
        {"an empty file", good, [&](const testsupport::TempDir& d) { plane(d, 1, ""); },
         "plane1.txt gave 0 samples"},
        {"too few samples", good,
         [&](const testsupport::TempDir& d) { plane(d, 4, "0 0 1 15\n4 0 1.1 15\n"); },
         "plane4.txt gave 2 samples, fewer than the 6 terms of its phase surface"},
        {"a missing plane", good,
         [](const testsupport::TempDir& d) { std::filesystem::remove(d.File("plane4.txt")); },
         "Error opening file: plane4.txt"},
        {"a folder as a plane", good,
         [](const testsupport::TempDir& d) {
             // The good file has to go first, since a folder cannot be created under a name that a
             // file holds.
             std::filesystem::remove(d.File("plane2.txt"));
             std::filesystem::create_directory(d.File("plane2.txt"));
         },
         // Read as no samples, or not opened at all (Windows): either way named.
         "plane2.txt"},
        {"order above the plane count",
         {"surfaces.cof", "40", "30", "4", "5", "6"},
         nullptr,
         "the build ended before it wrote a table: order (5) must not exceed no_img (4)"},
        {"a text argument",
         {"surfaces.cof", "40", "thirty", "4", "3", "6"},
         nullptr,
         "the build ended before it wrote a table: Argument 3 (height) must be a number"},
        {"the syntax",
         {"surfaces.cof", "40", "30"},
         nullptr,
         "the build ended before it wrote a table: Syntax: Mirelund"},
        {"no planes",
         {"surfaces.cof", "40", "30", "0", "3", "6"},
         nullptr,
         "[Error] CalculateCoefficientMatrices: No surfaces loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // Each case gets a fresh folder with four good planes, so the damage done by one case
        // cannot reach the next.
        ProcessResult made =
            testsupport::Run({testsupport::BinDir() + "/planegen", "--size", "40x30", "--spacing",
                              "4", "--planes", "4", "--phase-noise", "0.01", "--out", dir.Path()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        if (c.spoil)
            c.spoil(dir);
        std::vector<std::string> args{"Mirelund"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = RunMexrun(args, dir.Path());
        // The console is the plug-in's own, whatever the verdict.
        EXPECT_EQ(r.out.rfind("Make phase-to-height calibration Tables", 0), 0u) << r.out;
        // A null reason marks the good run: exit code 0, nothing on the error stream and a
        // coefficient file that is not empty.
        if (c.reason == nullptr) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(testsupport::ReadFile(dir.File("surfaces.cof")).empty());
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.err.rfind("mexrun: Mirelund failed (mexrun's rule): ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Exactly one line break: whatever the plug-in printed, the verdict has to fit on one
        // line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
