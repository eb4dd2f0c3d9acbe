// Mirelund's residual map in GNU Octave, our real MEX host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"
#include "usecalrun.h"

namespace {

using testsupport::TempDir;

// Runs the Octave build of Mirelund twice on the same planes, once with the residual map as an
// output and once without. The map comes back through a binary file, so its doubles can be
// compared bit for bit with a reference calculated from the same folder. The files of both runs
// must then have the same bytes.
bool HaveOctaveMirelund() {
    return testsupport::HaveProgram("octave-cli") &&
           testsupport::FileExists(testsupport::OctaveMexDir() + "/Mirelund.mex");
}

// The child works in the given folder, so the script can use bare file names.
testsupport::ProcessResult Octave(const std::string& folder, const std::string& script) {
    testsupport::ProcessOptions options;
    options.workingDirectory = folder;
    return testsupport::Run({"octave-cli", "--no-gui", "--no-window-system", "--norc", "--quiet",
                             "--eval", "addpath('" + testsupport::OctaveMexDir() + "'); " + script},
                            options);
}

TEST(OctaveResidualMap, IsTheCalculationsChiSquareAndLeavesTheFilesAsWithoutIt) {
    REQUIRE_TOOL(HaveOctaveMirelund(), "octave-cli with the Octave build of Mirelund");
    TempDir dir;
    const usecaltest::RunSize run;
    usecaltest::WritePlanes(dir.Path(), run);
    // chisq.bin: the size, then the elements in Octave's (column-major) order.
    const testsupport::ProcessResult result =
        Octave(dir.Path(),
               "chisq = Mirelund('with.cof', 20, 14, 5, 2, 6);"
               "fid = fopen('chisq.bin', 'w'); fwrite(fid, size(chisq), 'double');"
               "fwrite(fid, chisq, 'double'); fclose(fid);"
               "Mirelund('without.cof', 20, 14, 5, 2, 6);"
               "e = Mirelund('none.cof', 20, 14, 5, 2);"
               "printf('empty: %d %d %s\\n', size(e), class(e));");
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    EXPECT_NE(result.out.find("empty: 0 0 double\n"), std::string::npos) << result.out;

    const std::string bytes = testsupport::ReadFile(dir.File("chisq.bin"));
    const std::size_t count = static_cast<std::size_t>(run.width) * run.height;
    // Two doubles of shape precede the elements: for 20 by 14 pixels that is (2 + 280) * 8 = 2256
    // bytes.
    ASSERT_EQ(bytes.size(), (2 + count) * sizeof(double));
    double shape[2];
    std::memcpy(shape, bytes.data(), sizeof shape);
    EXPECT_EQ(shape[0], run.height);
    EXPECT_EQ(shape[1], run.width);
    const usecaltest::Reference reference = usecaltest::Calculate(dir.Path(), run);
    int differing = 0;
    for (int r = 0; r < run.height; ++r) {
        for (int c = 0; c < run.width; ++c) {
            double value;
            // The file is column-major and the reference row-major. Column 1 of row 0 is double 2
            // + 14 = 16 in the file but element 1 in the reference.
            std::memcpy(&value, bytes.data() + (2 + c * run.height + r) * sizeof(double),
                        sizeof value);
            // Every differing pixel is counted, but only the first five are reported.
            if (!usecaltest::SameBits(
                    value, reference.chiSquare[static_cast<std::size_t>(r) * run.width + c]) &&
                ++differing <= 5) {
                ADD_FAILURE() << "pixel (" << c << ", " << r << ")";
            }
        }
    }
    EXPECT_EQ(differing, 0);

    for (const char* ending : {".cof", ".err"}) {
        const std::string with = testsupport::ReadFile(dir.File(std::string("with") + ending));
        // ReadFile gives an empty string for a missing file, so two missing files would compare
        // equal without this check.
        EXPECT_FALSE(with.empty()) << ending;
        EXPECT_EQ(with, testsupport::ReadFile(dir.File(std::string("without") + ending))) << ending;
    }
}

}  // namespace
