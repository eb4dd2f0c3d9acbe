// What fuzzing found in the table builder, checked in every build: Mirelund run
// by our host program on plane files and arguments that used to end the host
// process or exhaust its memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

testsupport::ProcessResult Mirelund(const std::string& folder, const std::vector<std::string>& args,
                                    int nargout = 0) {
    std::vector<std::string> argv{testsupport::BinDir() + "/mexrun", "--nargout",
                                  std::to_string(nargout), "Mirelund"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProcessOptions options;
    options.workingDirectory = folder;
    return testsupport::Run(argv, options);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Three samples of a tilted phase plane with height 1, and a fourth line.
std::string Plane(double phaseOffset, const std::string& extra) {
    std::string text;
    const int xs[] = {0, 4, 0, 4};
    const int ys[] = {0, 0, 3, 3};
    for (int i = 0; i < 4; ++i) {
        text += std::to_string(xs[i]) + " " + std::to_string(ys[i]) + " " +
                std::to_string(phaseOffset + xs[i] + 0.5 * ys[i]) + " " +
                std::to_string(1.0 + phaseOffset) + "\n";
    }
    return text + extra;
}

TEST(FuzzFindings, SamplesThatAreNotNumbersArePassedOver) {
    // A "nan" sample (as numeric software writes a missing value) used to spoil
    // the surface and end the host in the per-pixel decomposition.
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("plane1.txt"), Plane(0, "2 2 nan 1\n1 1 inf 1\n3 1 2 -inf\n"));
    testsupport::WriteFile(dir.File("plane2.txt"), Plane(10, "NaN 1 2 3\n"));
    testsupport::ProcessResult r = Mirelund(dir.Path(), {"t.cof", "5", "4", "2", "2", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Successfully read 4 points from file plane1.txt")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Successfully read 4 points from file plane2.txt")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Writing coefficients to file: t.cof")) << r.out;
    EXPECT_FALSE(Contains(r.out, "nan")) << r.out;
    EXPECT_TRUE(testsupport::FileExists(dir.File("t.cof")));
}

TEST(FuzzFindings, PixelsWhoseSurfacesOverflowGetNoFit) {
    // Phases near the float limit: the phase surface overflows to infinity a few
    // columns on, where no decomposition can run.  Those pixels are reported and
    // marked, the others fitted.
    testsupport::TempDir dir;
    const std::string big = "0 0 3e38 1\n1 0 3.2e38 1\n0 1 3e38 1\n1 1 3.2e38 1\n";
    testsupport::WriteFile(dir.File("plane1.txt"), big);
    testsupport::WriteFile(dir.File("plane2.txt"), Plane(5, ""));
    testsupport::ProcessResult r = Mirelund(dir.Path(), {"t.cof", "30", "1", "2", "2", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "pixels have surface values that are not finite or overflow"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Writing coefficients to file: t.cof")) << r.out;
    EXPECT_EQ(testsupport::ReadFile(dir.File("t.cof")).size(), 24u + 2 * 30 * 4);
}

TEST(FuzzFindings, ManyMatricesOfAnEmptyTableAllocateNothing) {
    // order and no_img of 2^31 - 1 with a table of no pixels: the memory check
    // used to make 2^31 allocations before the first plane file was opened.
    testsupport::TempDir dir;
    testsupport::ProcessResult r =
        Mirelund(dir.Path(), {"t.cof", "0", "2147483647", "2147483647", "2147483647", "2"});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;  // mexrun's verdict: the plane is missing
    EXPECT_TRUE(Contains(r.out, "Error opening file: plane1.txt")) << r.out;
}

TEST(FuzzFindings, AnEmptyTableOfManyRowsIsNotWalked) {
    // Width 0 and 2^31 - 1 rows: the pixel loop and the chi-square map used to
    // visit every empty row.
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("plane1.txt"), Plane(0, ""));
    testsupport::WriteFile(dir.File("plane2.txt"), Plane(5, ""));
    testsupport::ProcessResult r =
        Mirelund(dir.Path(), {"t.cof", "0", "2147483647", "2", "2", "3"}, 1);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Writing coefficients to file: t.cof")) << r.out;
    EXPECT_TRUE(Contains(r.out, "out1 = double 2147483647x0")) << r.out;
}

}  // namespace
