// "help Mirelund" and "help Pendrake" in GNU Octave: the help files beside the
// plug-ins built for Octave describe what each takes and returns, and the
// plug-ins are still what runs.
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

namespace {

TEST(OctaveHelp, ThePluginsHelpFilesArePrintedAndThePluginsRun) {
    const std::string dir = testsupport::OctaveMexDir();
    REQUIRE_TOOL(testsupport::HaveProgram("octave-cli") &&
                     testsupport::FileExists(dir + "/Mirelund.mex") &&
                     testsupport::FileExists(dir + "/Pendrake.mex"),
                 "octave-cli with the Octave builds of the plug-ins");
    const auto run = testsupport::Run(
        {"octave-cli", "--norc", "--quiet", "--eval",
         "addpath('" + dir + "'); help Mirelund; help Pendrake; disp(which('Mirelund')); "
         "disp(which('Pendrake'))"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* text :
         {"'Mirelund' is a function from the file", "MIRELUND(COF, WIDTH, HEIGHT, NO_IMG, ORDER, "
                                                     "INTP_ORDER) reads the plane",
          "CHISQ = MIRELUND(...) also returns the per-pixel chi-square",
          "'Pendrake' is a function from the file", "[IMG, MASK] = PENDRAKE(FILENAME) also",
          "/Mirelund.mex\n", "/Pendrake.mex\n"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    EXPECT_EQ(run.out.find("not documented"), std::string::npos) << run.out;
}

}  // namespace
