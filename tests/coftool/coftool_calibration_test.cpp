// A whole calibration: Mirelund builds a table from simulated planes, then
// coftool, the NumPy reader and the Octave reader use it on a plane at a
// height between the calibration planes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "coefficientfile.h"
#include "fixtures.h"
#include "maps.h"
#include "testsupport.h"

using namespace tablebuilder;

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// Carries simulated planes through a whole calibration and checks the resulting table by using it.
// The fixture lets planegen make the planes, mexrun turn them into cal.cof, and planegen make one
// more plane, whose samples become a phase map and a map of true heights. One test applies the
// table with coftool and measures the height error; the other compares the matrices that the C++,
// NumPy and Octave readers return. These constants have to agree with the sizes typed as text in
// the command lines.
constexpr int kWidth = 40, kHeight = 30, kOrder = 3;

class MirelundTable : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string bin = testsupport::BinDir();
        // A narrow field: the focal length of 640 x 480 on a small sensor.
        ProcessResult r =
            testsupport::Run({bin + "/planegen", "--size", "40x30", "--camera-focal", "800",
                              "--planes", "5", "--spacing", "3", "--out", dir.Path()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        testsupport::ProcessOptions here;
        // The table is named without a folder, so it is written beside the planes that mexrun
        // reads.
        here.workingDirectory = dir.Path();
        r = testsupport::Run({bin + "/mexrun", "Mirelund", "--str", "cal.cof", "40", "30", "5",
                              std::to_string(kOrder), "10"},
                             here);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        ASSERT_TRUE(testsupport::FileExists(dir.File("cal.cof"))) << r.out;

        // One more plane, sampled at every pixel, between the calibrated heights.
        std::filesystem::create_directory(dir.File("check"));
        // The extra plane gets its own folder because its file is named plane1.txt too and would
        // replace a calibration plane. Its height of 7.5 lies inside the calibrated span.
        ASSERT_EQ(testsupport::Run({bin + "/planegen", "--size", "40x30", "--camera-focal", "800",
                                    "--heights", "7.5", "--spacing", "1", "--out",
                                    dir.Path() + "/check"})
                      .exitCode,
                  0);
        std::ifstream samples(dir.File("check/plane1.txt"));
        // Both maps start as NaN, so a pixel that got no sample could not pass for a phase or
        // height of zero.
        std::vector<double> phase(kWidth * kHeight, std::nan("")), height = phase;
        double c, r_, p, z;
        int count = 0;
        while (samples >> c >> r_ >> p >> z) {
            // Row-major index: column 3 of row 2 goes to 2 * 40 + 3 = 83.
            int i = static_cast<int>(r_) * kWidth + static_cast<int>(c);
            phase[i] = p;
            height[i] = z;
            ++count;
        }
        // The maps are complete only if 40 x 30 = 1200 samples were read; a line that does not
        // parse ends the loop early and is caught here.
        ASSERT_EQ(count, kWidth * kHeight);
        coftest::WriteNpy(dir.File("phase.npy"), {kHeight, kWidth}, phase);
        coftest::WriteNpy(dir.File("truth.npy"), {kHeight, kWidth}, height);
    }

    TempDir dir;
};

TEST_F(MirelundTable, CoftoolReadsItAndRecoversTheHeightOfAnUnseenPlane) {
    const std::string tool = coftest::Coftool();
    ProcessResult r = testsupport::Run({tool, "info", dir.File("cal.cof")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(coftest::Field(r.out, "matrixCount"), std::to_string(kOrder));
    EXPECT_EQ(coftest::Field(r.out, "width"), "40");
    EXPECT_EQ(coftest::Field(r.out, "height"), "30");
    EXPECT_EQ(coftest::Field(r.out, "trailing"), "");

    r = testsupport::Run({tool, "apply", dir.File("cal.cof"), dir.File("phase.npy"),
                          dir.File("h.tif"), "--truth", dir.File("truth.npy")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(coftest::Field(r.out, "valid pixels"), "1200 of 1200");
    // The planes span 0 ... 20 mm; a quadratic in the phase fits this setup to
    // well below a hundredth of a millimetre (a transposed or misread table
    // is off by millimetres).
    double rms = std::stod(coftest::Field(r.out, "rms error"));
    double largest = std::stod(coftest::Field(r.out, "max |error|"));
    EXPECT_LT(rms, 0.01) << r.out;
    EXPECT_LT(largest, 0.01) << r.out;
    // A root mean square cannot exceed the largest magnitude, so this catches the two figures
    // being swapped.
    EXPECT_LE(rms, largest);

    // Takes the TIFF that apply wrote above, so it also shows that coftool reads its own output.
    r = testsupport::Run({tool, "render", dir.File("h.tif"), "--out", dir.File("h.png")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(MirelundTable, NumPyAndOctaveReadTheSameMatrices) {
    coefficientfile::Table table;
    std::string error;
    ASSERT_TRUE(coefficientfile::Read(dir.File("cal.cof"), &table, &error)) << error;
    ASSERT_EQ(table.values.size(), static_cast<std::size_t>(kOrder * kWidth * kHeight));

    const bool python = testsupport::Run({"/usr/bin/python3", "-c", "import numpy"}).exitCode == 0;
    const bool octave = testsupport::HaveProgram("octave-cli");
    REQUIRE_TOOL(python, "/usr/bin/python3 with NumPy");
    REQUIRE_TOOL(octave, "octave-cli");

    // h.npy is the reference for the Python script, which computes the heights itself and compares
    // them element for element.
    ASSERT_EQ(testsupport::Run({coftest::Coftool(), "apply", dir.File("cal.cof"),
                                dir.File("phase.npy"), dir.File("h.npy")})
                  .exitCode,
              0);
    testsupport::ProcessOptions options;
    // Lets the script import cof from the source tree; the next setting keeps Python from leaving
    // bytecode files there.
    options.env["PYTHONPATH"] = testsupport::SourceDir() + "/tools/python";
    options.env["PYTHONDONTWRITEBYTECODE"] = "1";
    ProcessResult r =
        testsupport::Run({"/usr/bin/python3", "-c",
                          "import sys, numpy as np, cof\n"
                          "m = cof.read(sys.argv[1])\n"
                          "print(m.shape)\n"
                          "print(' '.join('%.9g' % v for v in m.ravel()))\n"
                          "z = cof.apply(m, np.load(sys.argv[2])).astype(np.float32)\n"
                          "print(np.array_equal(z, np.load(sys.argv[3])))\n",
                          dir.File("cal.cof"), dir.File("phase.npy"), dir.File("h.npy")},
                         options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string shape, values, same;
    std::getline(lines, shape);
    std::getline(lines, values);
    std::getline(lines, same);
    // Matrices, rows, columns: the order in which the C++ reader's flat values run.
    EXPECT_EQ(shape, "(3, 30, 40)");
    EXPECT_EQ(same, "True");  // the same sums in the same order
    std::istringstream numbers(values);
    // Nine significant digits identify a 32-bit float, so exact equality holds even after the trip
    // through text. If the numbers run out, v keeps its NaN, which equals nothing.
    for (std::size_t i = 0; i < table.values.size(); ++i) {
        float v = std::nanf("");
        numbers >> v;
        ASSERT_EQ(v, table.values[i]) << i;
    }

    r = testsupport::Run({"octave-cli", "--no-gui", "--no-window-system", "--norc", "--quiet",
                          "--eval",
                          "addpath('" + testsupport::SourceDir() +
                              "/tools/octave');"
                              "M = readcof('" +
                              dir.File("cal.cof") +
                              "');"
                              "printf('%d %d %d\\n', size(M));"
                              "printf('%.9g ', permute(M, [2 1 3]));"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream octaveOut(r.out);
    std::getline(octaveOut, shape);
    EXPECT_EQ(shape, "30 40 3");
    // Octave stores arrays column by column. Swapping the first two dimensions before printing
    // makes the numbers run along each row, then down the rows, then through the matrices, as in
    // table.values. The stream stands just behind the size line.
    for (std::size_t i = 0; i < table.values.size(); ++i) {
        float v = std::nanf("");
        octaveOut >> v;
        ASSERT_EQ(v, table.values[i]) << i;
    }
}

}  // namespace
