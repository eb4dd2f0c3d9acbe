// Torvane with its own component: the console front end to the plug-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "launchertest.h"
#include "mexcall.h"
#include "testsupport.h"

namespace {

using launchertest::Find;
using launchertest::ReadLines;
using testsupport::ProcessOptions;

// Path of the launcher with its own component, in the build's program folder. The tests start it
// in place, because it looks for its plug-ins relative to itself; a copy elsewhere cannot load
// them, as MissingPluginIsAnError shows.
std::string Torvane() {
    return testsupport::BinDir() + "/Torvane";
}

// Usage is printed with status 0 both for a bare start and for "help". Only the bare start, where
// argv has one element, also tries the calibration window; its failure adds one line on standard
// error but leaves the status at 0.
TEST(Component, PrintsItsUsage) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{Torvane()}, std::vector<std::string>{Torvane(), "help"}}) {
        // Without a display the calibration window cannot open.
        ProcessOptions options;
        options.env["DISPLAY"] = "";
        auto result = testsupport::Run(argv, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // rfind with start position 0 can match only at the very beginning, so 0 means that the
        // output starts with this line. A plain find would accept the line further down as well.
        EXPECT_EQ(result.out.rfind("usage: Torvane calibrate <surfaces.cof> <width> <height> "
                                   "<no_img> <order> <intp_order>\n",
                                   0),
                  0u)
            << result.out;
        EXPECT_NE(result.out.find("Torvane read <file.hxf>"), std::string::npos);
        if (argv.size() == 1) {
            EXPECT_EQ(result.err.rfind("Torvane: the calibration window cannot open: ", 0), 0u)
                << result.err;
            // The first newline is also the last character, so the message is exactly one line. On
            // empty text both sides would be the largest size_t and compare equal, so the check
            // before this one is needed to rule out silence.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

// A command line that cannot be understood ends with 2, apart from the 1 that other tests expect
// when a well-formed command fails while running.
TEST(Component, UsageErrorsEndWithStatusTwo) {
    // The arguments leave out the program's path, which the loop puts in front. The calibrate rows
    // break one thing at a time: five values where six are due, a word, an empty text, and "nan",
    // which strtod would accept as a number but the launcher must refuse.
    const struct {
        std::vector<std::string> args;
        const char* expect;
    } cases[] = {
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"help", "me"}, "help takes no arguments"},
        {{"read"}, "read takes one <file.hxf>"},
        {{"read", "a.hxf", "b.hxf"}, "read takes one <file.hxf>"},
        {{"calibrate", "s.cof", "640", "480", "5", "3"}, "calibrate takes"},
        {{"calibrate", "s.cof", "640", "wide", "5", "3", "6"},
         "<height> must be a number, not \"wide\""},
        {{"calibrate", "s.cof", "640", "480", "5", "3", ""}, "<intp_order> must be a number"},
        {{"calibrate", "s.cof", "nan", "480", "5", "3", "6"}, "<width> must be a number"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {Torvane()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = testsupport::Run(argv);
        SCOPED_TRACE(c.expect);
        EXPECT_EQ(result.exitCode, 2);
        // The prefix is joined to the expected text, so the message has to follow the program's
        // name directly. It may still stand anywhere in the error output.
        EXPECT_NE(result.err.find(std::string("Torvane: ") + c.expect), std::string::npos)
            << result.err;
    }
}

// Smallest and largest element of a double array.
void Range(const double* data, std::size_t count, double* low, double* high) {
    *low = *high = data[0];
    // Element 0 has already seeded both results, so the loop starts at 1 and the array must hold
    // at least one element. fmin and fmax return the other operand when one is NaN: for 3, NaN, 1
    // the range is 1 to 3.
    for (std::size_t i = 1; i < count; ++i) {
        *low = std::fmin(*low, data[i]);
        *high = std::fmax(*high, data[i]);
    }
}

// Formats with nine significant digits, so 0.1234567891 becomes "0.123456789" and 2.0 becomes "2".
// The read test compares the text literally, so this format has to stay equal to the one that the
// component prints with.
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// The expected range and mask count come from calling the reader plug-in directly on the same
// file. The test therefore needs to know only the size of the generated image, not its values.
TEST(Component, ReadPrintsSizeClassAndRange) {
    testsupport::TempDir dir;
    const std::string file = dir.File("image.hxf");
    // Width and height differ on purpose: 7 wide and 5 high must be printed as "5 x 7" in rows and
    // columns, so a swap of the two would show.
    auto made = testsupport::Run(
        {testsupport::BinDir() + "/hxfgen", file, "--width", "7", "--height", "5"});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // What the reader gives, read in this process for comparison.
    std::string error;
    auto module = mexcall::Module::LoadByName(testsupport::MexDir(), "Pendrake", &error);
    ASSERT_TRUE(module.IsLoaded()) << error;
    mexcall::ArrayPtr name(mxCreateString(file.c_str()));
    // Two outputs are requested: the complex image comes first, the mask second.
    auto expected = mexcall::Call(module.Entry(), 2, {name.get()});
    ASSERT_TRUE(expected.ok) << expected.error;
    const mxArray* image = expected.outputs[0].get();
    double reLow, reHigh, imLow, imHigh;
    // Real and imaginary parts lie in two separate arrays of the same length, so each gets a range
    // of its own.
    Range(mxGetPr(image), mxGetNumberOfElements(image), &reLow, &reHigh);
    Range(mxGetPi(image), mxGetNumberOfElements(image), &imLow, &imHigh);
    const auto* mask = static_cast<const unsigned char*>(mxGetData(expected.outputs[1].get()));
    std::size_t set = 0;
    // 35 is 7 x 5 pixels, one byte each. It has to change together with the size given to the
    // generator and with the "of 35" in the expected text.
    for (std::size_t i = 0; i < 35; ++i)
        set += mask[i] != 0;

    auto result = testsupport::Run({Torvane(), "read", file});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The whole output is compared, so an extra line or a changed space fails the test too.
    EXPECT_EQ(result.out, file + "\n" +
                              "size: 5 x 7 (rows x columns)\n"
                              "class: complex double\n"
                              "range: real " +
                              Number(reLow) + " to " + Number(reHigh) + ", imaginary " +
                              Number(imLow) + " to " + Number(imHigh) + "\n" + "mask: uint8, " +
                              std::to_string(set) + " of 35 pixels set\n");
    EXPECT_EQ(result.err, "");
}

// The reader's message is passed on under the plug-in's own name, without a "Torvane: " in front.
// The status is 1, not 2, since the command line itself was correct.
TEST(Component, ReadReportsTheReadersError) {
    testsupport::TempDir dir;
    const std::string missing = dir.File("missing.hxf");
    auto result = testsupport::Run({Torvane(), "read", missing});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Pendrake: HXF file not found: " + missing + "\n");
}

TEST(Component, MissingPluginIsAnError) {
    // A copy of the launcher without a mex/ folder beside its folder.
    launchertest::Installation install(TORVANE_COMPONENT);
    // The image x.hxf is never created. The expected message is nevertheless about the plug-in,
    // which has to be loaded before it can look for the file.
    auto result = testsupport::Run({install.Program(), "read", "x.hxf"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Torvane: cannot load"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Pendrake"), std::string::npos) << result.err;
}

TEST(Component, LauncherWaitsForFiguresOnlyAfterSuccess) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        bool waits;
    } cases[] = {
        {{"help"}, 0, true},
        {{"bogus"}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        testsupport::TempDir dir;
        ProcessOptions options;
        // The number is how long the runtime's figure stays open, in milliseconds. 50 lets it
        // close during the wait; 30000 is far longer than the failing run should take, so that
        // figure can only be discarded.
        options.env["MCR_STANDIN_FIGURES"] = c.waits ? "50" : "30000";
        options.env["MCR_STANDIN_TRACE"] = dir.File("trace.txt");
        std::vector<std::string> argv = {Torvane()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = testsupport::Run(argv, options);
        EXPECT_EQ(result.exitCode, c.exitCode);
        auto trace = ReadLines(dir.File("trace.txt"));
        // Find gives the index of a matching trace line, or -1 without a match, so comparing two
        // indexes compares the order of two events.
        const int closed = Find(trace, "figure 1 closed");
        const int discarded = Find(trace, "figure 1 discarded");
        const int terminated = Find(trace, "application terminated");
        if (c.waits) {
            // This check has to accompany the next one: a figure that never closed gives -1, which
            // would pass as "before the wait ended".
            EXPECT_GE(closed, 0);
            EXPECT_LT(closed, Find(trace, "wait for figures ends"));
            EXPECT_EQ(discarded, -1);
        } else {
            EXPECT_EQ(closed, -1);
            EXPECT_EQ(Find(trace, "wait for figures"), -1);
            EXPECT_GE(discarded, 0);
        }
        EXPECT_GT(terminated, std::max(closed, discarded));
    }
}

}  // namespace

namespace {

// Writes plane1.txt ... planeN.txt into folder: flat planes at heights 0, 5,
// 10, ... whose phase varies over the image and grows with the height.
void WritePlanes(const std::string& folder, int planes, int width, int height) {
    // Plane numbers start at 1 while heights start at 0, so plane 4 lies at height 15.
    for (int k = 1; k <= planes; ++k) {
        std::string text;
        const double h = 5.0 * (k - 1);
        // Every third pixel is sampled in both directions. An image of 24 x 18 gives 8 columns and
        // 6 rows, hence 48 lines in each file.
        for (int r = 0; r < height; r += 3) {
            for (int c = 0; c < width; c += 3) {
                // For plane 2, h is 5; at c = 3, r = 3 the phase is 0.15 + 0.03 + 1.0 + 0.0036 =
                // 1.1836, written as "3 3 1.183600 5.000000".
                const double phase = 0.05 * c + 0.01 * r + 0.2 * h + 0.0004 * c * r;
                char line[128];
                std::snprintf(line, sizeof line, "%d %d %.6f %.6f\n", c, r, phase, h);
                text += line;
            }
        }
        testsupport::WriteFile(folder + "/plane" + std::to_string(k) + ".txt", text);
    }
}

// Runs the builder plug-in Mirelund once through mexrun and once through Torvane, with equal
// arguments and equal plane files, and requires the same coefficient file and the same text on
// both streams.
TEST(Component, CalibrateWritesWhatTheBuilderWrites) {
    testsupport::TempDir viaHost, viaTorvane;
    // Each run has a folder of its own, since both write the same relative file name and would
    // otherwise overwrite each other's result.
    for (const auto* dir : {&viaHost, &viaTorvane})
        WritePlanes(dir->Path(), 4, 24, 18);
    // The size 24 x 18 and the image count 4 must agree with what WritePlanes has just written.
    const std::vector<std::string> args = {"surfaces.cof", "24", "18", "4", "2", "6"};

    std::vector<std::string> host = {testsupport::BinDir() + "/mexrun", "Mirelund"};
    host.insert(host.end(), args.begin(), args.end());
    ProcessOptions inHost;
    inHost.workingDirectory = viaHost.Path();
    auto expected = testsupport::Run(host, inHost);
    ASSERT_EQ(expected.exitCode, 0) << expected.err;

    std::vector<std::string> torvane = {Torvane(), "calibrate"};
    torvane.insert(torvane.end(), args.begin(), args.end());
    ProcessOptions inTorvane;
    inTorvane.workingDirectory = viaTorvane.Path();
    auto result = testsupport::Run(torvane, inTorvane);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const std::string coefficients = testsupport::ReadFile(viaHost.File("surfaces.cof"));
    // Checked before the comparison, so that two empty files cannot pass as equal results.
    ASSERT_GT(coefficients.size(), 24u) << expected.out;
    EXPECT_EQ(testsupport::ReadFile(viaTorvane.File("surfaces.cof")), coefficients);
    // The builder's console output reaches Torvane's standard output unchanged.
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
}

// calibrate --settings: the settings file that the window saves gives the same
// call, with the plane files of the folder counted; a file that gives too
// little, or is not a regular file, is refused with its name.
TEST(Component, CalibrateTakesASettingsFile) {
    testsupport::TempDir viaHost, viaSettings;
    for (const auto* dir : {&viaHost, &viaSettings})
        WritePlanes(dir->Path(), 4, 24, 18);
    ProcessOptions inHost;
    inHost.workingDirectory = viaHost.Path();
    auto expected = testsupport::Run(
        {testsupport::BinDir() + "/mexrun", "Mirelund", "day1.cof", "24", "18", "4", "2", "6"},
        inHost);
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    testsupport::WriteFile(viaSettings.File("fringecal.settings"),
                           "fringecal-settings 1\nwidth 24\nheight 18\norder 2\nintp_order 6\n"
                           "table day1.cof\n");
    ProcessOptions inFolder;
    inFolder.workingDirectory = viaSettings.Path();
    auto result = testsupport::Run({Torvane(), "calibrate", "--settings", "fringecal.settings"},
                                   inFolder);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(testsupport::ReadFile(viaSettings.File("day1.cof")),
              testsupport::ReadFile(viaHost.File("day1.cof")));
    EXPECT_EQ(result.out, expected.out);

    testsupport::WriteFile(viaSettings.File("short.settings"), "fringecal-settings 1\nwidth 24\n");
    testsupport::WriteFile(viaSettings.File("bad.settings"),
                           "fringecal-settings 1\nwidth 24\nwidth 25\n");
    const struct {
        const char* file;
        const char* error;
    } cases[] = {{"short.settings", "Torvane: short.settings gives no height\n"},
                 {"bad.settings", "Torvane: bad.settings, line 3: width is given twice\n"},
                 {"/dev/zero", "Torvane: /dev/zero is not a regular file\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto refused = testsupport::Run({Torvane(), "calibrate", "--settings", c.file}, inFolder);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.err, c.error);
    }
}

// Failures are never reported as success: output that cannot be written, a
// calibration that wrote no coefficient file, a name that the plug-ins would
// cut short.
TEST(Component, ExitCodesTellFailureFromSuccess) {
    testsupport::TempDir dir;
    WritePlanes(dir.Path(), 4, 24, 18);
    // This folder gets no plane files, so a calibration that runs here has nothing to work from.
    testsupport::TempDir empty;
    // An earlier coefficient file, which a failed run leaves as it was.
    testsupport::WriteFile(empty.File("x.cof"), "earlier");
    const std::string folder = dir.Path() + "/";
    // Names of the longest length the plug-ins keep, and one more.
    std::string longest = folder, tooLong = folder;
    // resize pads the folder's path with "n" up to the full length: a folder of 20 characters gets
    // 234 of them. The folder must be shorter than 254 characters, or its own path would be cut
    // instead.
    longest.resize(254, 'n');
    tooLong.resize(255, 'n');
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string cwd;
        std::string stdoutPath;
        int exitCode;
        std::string expectErr;
    } cases[] = {
        {"calibrates", {"calibrate", "ok.cof", "24", "18", "4", "2", "6"}, dir.Path(), "", 0, ""},
        {"into a missing folder",
         {"calibrate", dir.File("missing/x.cof"), "24", "18", "4", "2", "6"},
         dir.Path(),
         "",
         1,
         "Torvane: calibrate wrote no coefficient file " + dir.File("missing/x.cof")},
        {"without plane files, an earlier coefficient file in place",
         {"calibrate", "x.cof", "24", "18", "4", "2", "6"},
         empty.Path(),
         "",
         1,
         "wrote no coefficient file"},
        {"a coefficient path the builder would cut",
         {"calibrate", tooLong, "24", "18", "4", "2", "6"},
         dir.Path(),
         "",
         2,
         "Torvane: <surfaces.cof> is 255 characters long; the plug-ins take at most 254"},
        {"an image name the reader would cut", {"read", tooLong}, dir.Path(), "", 2,
         "Torvane: <file.hxf> is 255 characters long"},
        {"the longest image name", {"read", longest}, dir.Path(), "", 1,
         "Pendrake: HXF file not found: " + longest + "\n"},
#if !defined(_WIN32)
        {"help into a full disk", {"help"}, dir.Path(), "/dev/full", 1,
         "Torvane: cannot write to the standard output"},
        {"calibrate into a full disk", {"calibrate", "full.cof", "24", "18", "4", "2", "6"},
         dir.Path(), "/dev/full", 1, "Torvane: cannot write to the standard output"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {Torvane()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessOptions options;
        options.workingDirectory = c.cwd;
        // Two rows send the output to /dev/full, where writes fail for lack of space. The status 1
        // shows that the launcher notices the lost output even though the command itself worked.
        options.stdoutPath = c.stdoutPath;
        auto result = testsupport::Run(argv, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        // An empty text is found in any string, so a row without an expected message needs this
        // separate check that nothing was written at all.
        if (c.expectErr.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find(c.expectErr), std::string::npos) << result.err;
        }
    }
    // Checked after the loop, when the first row has run. The earlier x.cof is still in place
    // although its row had to end with 1, so the mere existence of a coefficient file does not
    // count as success.
    EXPECT_TRUE(testsupport::FileExists(dir.File("ok.cof")));
    EXPECT_EQ(testsupport::ReadFile(empty.File("x.cof")), "earlier");
}

}  // namespace
