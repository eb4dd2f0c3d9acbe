// The per-pixel residual map that Mirelund returns when an output is asked for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "testsupport.h"
#include "usecalrun.h"

namespace {

using testsupport::TempDir;
using usecaltest::RunSize;

// The run log's last line for the statistics, as Mirelund writes it.
std::string LastLogLine(int order, double average, double smallest, double largest) {
    char line[200];
    // "%e" keeps six decimals of the mantissa, so this line is a finer check than the console's:
    // 0.01234 appears as 1.234000e-02 here and as 0.012 there.
    std::snprintf(line, sizeof line, "order=%d err_avg=%e err_min=%e err_max=%e\n", order, average,
                  smallest, largest);
    return line;
}

// Builds the console line from the caller's own statistics, so a match ties the printed text to
// numbers computed in the test.
std::string ResultLine(int order, double average, double smallest, double largest) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "Coefficient matrices fit to polynomial of order %d with avg chisq=%4.3f "
                  "(min:%4.3f,max:%4.3f)\n",
                  order, average, smallest, largest);
    return line;
}

// Checks the map in three steps: each pixel against a separate calculation, then the statistics
// recomputed from the map, then the printed and logged lines built from those statistics. A
// failure in the first step therefore usually brings failures in the later ones.
TEST(ResidualMap, HoldsTheChiSquareThatEveryPixelsFitGaveToTheStatistics) {
    TempDir dir;
    const RunSize run;
    usecaltest::WritePlanes(dir.Path(), run);
    // The 1 is the number of outputs asked for, and the map is the first of them.
    const usecaltest::MirelundCall call =
        usecaltest::CallMirelund(dir.Path(), 1, "s.cof", usecaltest::Numbers(run));
    ASSERT_TRUE(call.ok);
    ASSERT_EQ(call.outputs.size(), 1u);
    const mxArray* map = call.outputs[0].get();
    ASSERT_NE(map, nullptr);
    ASSERT_TRUE(mxIsDouble(map) && !mxIsComplex(map));
    ASSERT_EQ(mxGetM(map), static_cast<std::size_t>(run.height));
    ASSERT_EQ(mxGetN(map), static_cast<std::size_t>(run.width));
    const double* values = mxGetPr(map);

    // The same calculation on the class: element (r, c) of the matrix, at
    // column-major index c * rows + r, is pixel (c, r)'s chi-square, bit for bit.
    const usecaltest::Reference reference = usecaltest::Calculate(dir.Path(), run);
    // Counts each differing pixel but reports only the first five, so a map that is wrong
    // throughout does not flood the log.
    int differing = 0;
    for (int r = 0; r < run.height; ++r) {
        for (int c = 0; c < run.width; ++c) {
            // The matrix is stored by columns and the reference by rows. With 14 rows and 20
            // columns, pixel (3, 2) is element 3 * 14 + 2 = 44 here and 2 * 20 + 3 = 43 in the
            // reference.
            const double mine = values[static_cast<std::size_t>(c) * run.height + r];
            const double theirs = reference.chiSquare[static_cast<std::size_t>(r) * run.width + c];
            if (!usecaltest::SameBits(mine, theirs) && ++differing <= 5) {
                ADD_FAILURE() << "pixel (" << c << ", " << r << "): " << mine << " vs " << theirs;
            }
        }
    }
    EXPECT_EQ(differing, 0);

    // The map reproduces the statistics exactly: the single-precision running
    // sum in row-major order, the extremes as floats.
    float sum = 0.0f, smallest = 1.0e6f, largest = -1.0e6f;
    // The loops must go row by row although the matrix is stored by columns: the running sum is
    // rounded at each step, so another order could give another average.
    for (int r = 0; r < run.height; ++r) {
        for (int c = 0; c < run.width; ++c) {
            const double chisq = values[static_cast<std::size_t>(c) * run.height + r];
            // Adds in double and rounds back to float for each pixel. Summing in double throughout
            // would round differently and miss the exact comparison below.
            sum = static_cast<float>(static_cast<double>(sum) + chisq);
            // The comparison is made in double against an extreme already rounded to float, and
            // the two tests are independent, so the first pixel can set both extremes.
            if (chisq > largest)
                largest = static_cast<float>(chisq);
            if (chisq < smallest)
                smallest = static_cast<float>(chisq);
        }
    }
    // Only the sum is single precision; the division is done in double.
    const double average = static_cast<double>(sum) / (run.width * run.height);
    EXPECT_EQ(average, reference.average);
    EXPECT_EQ(static_cast<double>(smallest), reference.smallest);
    EXPECT_EQ(static_cast<double>(largest), reference.largest);
    // Also keeps the checks above meaningful: in a map of equal values, swapped pixels or swapped
    // extremes would go unnoticed.
    EXPECT_LT(smallest, largest) << "the pixels should not all fit alike";

    // ... and what the call printed and logged.
    EXPECT_NE(call.printed.find(ResultLine(run.order, average, smallest, largest)),
              std::string::npos)
        << call.printed;
    const std::string log = testsupport::ReadTextFile(dir.File("s.err"));
    const std::string last = LastLogLine(run.order, average, smallest, largest);
    // Guards the unsigned subtraction below, which would wrap around if the log were shorter than
    // the expected line.
    ASSERT_GE(log.size(), last.size());
    // Looks only at the end of the log, so earlier lines may hold anything but the statistics must
    // come last.
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
}

// Makes the same call with and without an output, in two folders with equal planes so that neither
// run overwrites the other's files.
TEST(ResidualMap, AskingForItChangesNeitherTheConsoleTextNorTheFiles) {
    TempDir without, with;
    const RunSize run;
    usecaltest::WritePlanes(without.Path(), run);
    usecaltest::WritePlanes(with.Path(), run);
    const usecaltest::MirelundCall plain =
        usecaltest::CallMirelund(without.Path(), 0, "s.cof", usecaltest::Numbers(run));
    const usecaltest::MirelundCall mapped =
        usecaltest::CallMirelund(with.Path(), 1, "s.cof", usecaltest::Numbers(run));
    ASSERT_TRUE(plain.ok && mapped.ok);
    EXPECT_TRUE(plain.outputs.empty());
    ASSERT_EQ(mapped.outputs.size(), 1u);
    EXPECT_NE(mapped.outputs[0], nullptr);
    EXPECT_EQ(plain.printed, mapped.printed);
    for (const char* name : {"s.cof", "s.err"}) {
        const std::string a = testsupport::ReadFile(without.File(name));
        // Two empty results would compare equal, so the content is checked first.
        EXPECT_FALSE(a.empty()) << name;
        EXPECT_EQ(a, testsupport::ReadFile(with.File(name))) << name;
    }
}

// Covers normal ends, refusals and early errors. In each case every output asked for must be a
// real double matrix, empty if there is no map to return.
TEST(ResidualMap, EveryRequestedOutputIsAssignedWhereverTheCallEnds) {
    const RunSize run;
    struct Case {
        const char* name;
        int nlhs;
        // The arguments after the file name: width, height, number of planes, order and
        // intp_order.
        std::vector<double> numbers;
        std::size_t rows, columns;  // of output 1
        const char* printedPart;    // a text the call prints
    };
    // Each case changes one thing in the first one. Asking for six planes makes plane6.txt the
    // missing file, and leaving out the last number gives five arguments, counting the file name.
    // A table with no rows or no columns still runs to its statistics and keeps its other
    // dimension, so its map is 0 x 20 or 14 x 0 and not 0 x 0.
    const std::vector<Case> cases = {
        {"the map", 1, {20, 14, 5, 2, 6}, 14, 20, "avg chisq="},
        {"five arguments", 1, {20, 14, 5, 2}, 0, 0, "Syntax: Mirelund"},
        {"a plane file missing", 1, {20, 14, 6, 2, 6}, 0, 0, "Error opening file: plane6.txt"},
        {"no planes", 1, {20, 14, 0, 2, 6}, 0, 0, "No surfaces loaded"},
        {"an order it refuses", 1, {20, 14, 5, 0, 6}, 0, 0, "order must be at least 1"},
        {"a table without rows", 1, {20, 0, 5, 2, 6}, 0, 20, "avg chisq="},
        {"a table without columns", 1, {0, 14, 5, 2, 6}, 14, 0, "avg chisq="},
        {"two outputs", 2, {20, 14, 5, 2, 6}, 0, 0, "returns at most one output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case gets a fresh folder with the same planes, so no case can find files that an
        // earlier one wrote.
        usecaltest::WritePlanes(dir.Path(), run);
        const usecaltest::MirelundCall call =
            usecaltest::CallMirelund(dir.Path(), c.nlhs, "s.cof", c.numbers);
        ASSERT_TRUE(call.ok);
        EXPECT_NE(call.printed.find(c.printedPart), std::string::npos) << call.printed;
        ASSERT_EQ(call.outputs.size(), static_cast<std::size_t>(c.nlhs));
        for (int i = 0; i < c.nlhs; ++i) {
            const mxArray* out = call.outputs[static_cast<std::size_t>(i)].get();
            ASSERT_NE(out, nullptr) << "output " << i + 1;
            EXPECT_TRUE(mxIsDouble(out) && !mxIsComplex(out)) << "output " << i + 1;
            // Only the first output can have a size; a second one must be 0 x 0.
            EXPECT_EQ(mxGetM(out), i == 0 ? c.rows : 0u) << "output " << i + 1;
            EXPECT_EQ(mxGetN(out), i == 0 ? c.columns : 0u) << "output " << i + 1;
        }
    }
    // Two outputs asked for: nothing runs and nothing is written.
    TempDir dir;
    usecaltest::WritePlanes(dir.Path(), run);
    usecaltest::CallMirelund(dir.Path(), 2, "s.cof", usecaltest::Numbers(run));
    // The log must be absent as well as the table, so the refusal has to come before either file
    // is created.
    EXPECT_FALSE(testsupport::FileExists(dir.File("s.err")));
    EXPECT_FALSE(testsupport::FileExists(dir.File("s.cof")));
}

// Follows the map through the command line: mexrun saves it as out1.npy, the test reads it back
// and compares it with a separate calculation, and coftool then renders that same file.
TEST(ResidualMap, ThroughMexrunItIsAnNpyMapThatCoftoolRenders) {
    TempDir dir;
    const RunSize run;
    usecaltest::WritePlanes(dir.Path(), run);
    std::vector<std::string> argv = {testsupport::BinDir() + "/mexrun",
                                     "--nargout",
                                     "1",
                                     "--out",
                                     dir.Path(),
                                     "Mirelund",
                                     "--str",
                                     "s.cof"};
    for (double number : usecaltest::Numbers(run))
        argv.push_back(std::to_string(int(number)));
    // The planes and s.cof are named without a folder, so the child has to run where the planes
    // were written.
    testsupport::ProcessOptions options;
    options.workingDirectory = dir.Path();
    const testsupport::ProcessResult result = testsupport::Run(argv, options);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const usecaltest::Map map = usecaltest::ReadMap(dir.File("out1.npy"));
    ASSERT_EQ(map.rows, static_cast<std::size_t>(run.height));
    ASSERT_EQ(map.columns, static_cast<std::size_t>(run.width));
    const usecaltest::Reference reference = usecaltest::Calculate(dir.Path(), run);
    for (std::size_t r = 0; r < map.rows; ++r) {
        for (std::size_t c = 0; c < map.columns; ++c) {
            // Stops at the first differing pixel. Both sides are indexed by row and column here,
            // so the storage order of the saved file does not matter to the comparison.
            ASSERT_TRUE(
                usecaltest::SameBits(map.At(r, c), reference.chiSquare[r * map.columns + c]))
                << "pixel (" << c << ", " << r << ")";
        }
    }

#if defined(USECAL_WITHOUT_COFTOOL)
    // Comes after the map checks, so they still run in a build without coftool; the skip returns
    // from the test before the rendering.
    GTEST_SKIP() << "the map is not rendered: coftool is not part of this build";
#endif
    const testsupport::ProcessResult render =
        testsupport::Run({testsupport::BinDir() + "/coftool", "render", dir.File("out1.npy"),
                          "--out", dir.File("chisq.png")});
    ASSERT_EQ(render.exitCode, 0) << render.err;
    // These eight bytes are the signature that opens every PNG file. Only the kind of file is
    // checked, not the picture in it.
    EXPECT_EQ(testsupport::ReadFile(dir.File("chisq.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
