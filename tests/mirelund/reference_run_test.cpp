// Whole runs of the plug-in give the coefficient file, run log and console
// text of its straightforward build, byte for byte, for every thread count.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::BinDir;
using testsupport::MexDir;
using testsupport::ReadFile;
using testsupport::Run;
using testsupport::TempDir;

// One problem size, used both to generate the planes and to build the plug-in's arguments, so the
// two cannot disagree.
struct Workload {
    int width;
    int height;
    int planes;
    int order;
    int intpOrder;
};

// All that one run leaves behind, held in memory so that it outlives the files in the folder.
struct Output {
    int exitCode;
    std::string console;
    std::string errors;
    std::string coefficients;
    std::string runLog;
};

// Generates the plane files in the folder, with noise so that the fits have
// residuals.
void MakePlanes(const TempDir& dir, const Workload& w) {
    const testsupport::ProcessResult result = Run(
        {BinDir() + "/planegen", "--size", std::to_string(w.width) + "x" + std::to_string(w.height),
         "--planes", std::to_string(w.planes), "--spacing", "8", "--phase-noise", "0.02",
         "--height-noise", "0.01", "--out", dir.Path()});
    // A fatal assertion needs a function that returns void, and it leaves only this function, not
    // the test that called it.
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

// Runs one plug-in in the folder and collects its results. The reference and the tested plug-in
// write the same file names, so runs in one folder must follow one another.
Output RunPlugin(const TempDir& dir, const std::string& plugin, const Workload& w,
                 const std::map<std::string, std::string>& env, long addressSpaceLimit = -1) {
    testsupport::ProcessOptions options;
    options.workingDirectory = dir.Path();
    options.env = env;
    options.addressSpaceLimit = addressSpaceLimit;
    const testsupport::ProcessResult result =
        Run({BinDir() + "/mexrun", "--module-dir", MexDir(), plugin, "surfaces.cof",
             std::to_string(w.width), std::to_string(w.height), std::to_string(w.planes),
             std::to_string(w.order), std::to_string(w.intpOrder)},
            options);
    // The files are read before they are removed below. Removing them keeps a later run that
    // writes nothing from being judged by this run's files.
    Output output{result.exitCode, result.out, result.err, ReadFile(dir.File("surfaces.cof")),
                  ReadFile(dir.File("surfaces.err"))};
    std::remove(dir.File("surfaces.cof").c_str());
    std::remove(dir.File("surfaces.err").c_str());
    return output;
}

// Compares exactly, without tolerances, and goes on after a difference so that one failure shows
// everything that changed.
void ExpectSame(const Output& got, const Output& want) {
    EXPECT_EQ(got.exitCode, want.exitCode);
    EXPECT_EQ(got.console, want.console);
    EXPECT_EQ(got.errors, want.errors);
    EXPECT_EQ(got.runLog, want.runLog);
    // Compared inside EXPECT_TRUE so that a failure prints a short message and not two binary
    // files.
    EXPECT_TRUE(got.coefficients == want.coefficients) << "the coefficient files differ";
}

// Small tables of the shapes of the three reference workloads.
const Workload kWorkloads[] = {
    {160, 128, 11, 4, 21},
    {80, 60, 8, 3, 15},
    {244, 204, 16, 4, 21},
};

// The reference runs once for each workload, then the plug-in runs ten times against it: five
// thread settings, each with and without an old file in place.
TEST(FastRun, SameFilesAndConsoleAsTheStraightforwardBuildForEveryThreadCount) {
    for (const Workload& w : kWorkloads) {
        SCOPED_TRACE(std::to_string(w.width) + "x" + std::to_string(w.height) + ", " +
                     std::to_string(w.planes) + " planes");
        TempDir dir;
        MakePlanes(dir, w);
        const Output want = RunPlugin(dir, "MirelundReference", w, {});
        ASSERT_EQ(want.exitCode, 0) << want.errors;
        // A real table came out, with its statistics.
        ASSERT_EQ(want.coefficients.size(),
                  24u + 4u * static_cast<std::size_t>(w.order) * w.width * w.height);
        ASSERT_NE(want.console.find("Coefficient matrices fit to polynomial of order"),
                  std::string::npos);
        // A new table, and one saved over an earlier, longer file.
        for (const bool overOld : {false, true}) {
            for (const char* threads : {"1", "2", "3", "4", ""}) {
                SCOPED_TRACE(std::string("MIRELUND_THREADS=") + threads +
                             (overOld ? ", over an old table" : ""));
                if (overOld) {
                    // The old file is 5000 bytes longer than the new table, so a save that did not
                    // shorten it would leave a tail of x and fail the comparison.
                    testsupport::WriteFile(dir.File("surfaces.cof"),
                                           std::string(want.coefficients.size() + 5000, 'x'));
                }
                ExpectSame(RunPlugin(dir, "Mirelund", w, {{"MIRELUND_THREADS", threads}}), want);
            }
        }
    }
}

// Limits the address space so that thread creation fails, and expects the same result as an
// unlimited reference run.
TEST(FastRun, ThreadsThatCannotStartLeaveTheirRowsToOthers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#else
    // 200 thread stacks do not fit in 300 MB, nor one in 60 MB beside the run.
    const Workload w{64, 48, 5, 3, 6};
    TempDir dir;
    MakePlanes(dir, w);
    const Output want = RunPlugin(dir, "MirelundReference", w, {});
    ASSERT_EQ(want.exitCode, 0) << want.errors;
    // The shift turns megabytes into bytes: 60L << 20 is 62914560.
    for (long limit : {60L << 20, 300L << 20}) {
        SCOPED_TRACE(std::to_string(limit >> 20) + " MB of address space");
        // The console and error text are compared too, so a thread that fails to start must leave
        // no message behind.
        ExpectSame(RunPlugin(dir, "Mirelund", w, {{"MIRELUND_THREADS", "200"}}, limit), want);
    }
#endif
}

TEST(FastRun, AnInvalidThreadCountIsReportedAndAllCoresUsed) {
    const Workload w{40, 30, 4, 2, 6};
    TempDir dir;
    MakePlanes(dir, w);
    // The baseline is the same plug-in with an empty setting, which the tests above also use as a
    // valid value.
    const Output want = RunPlugin(dir, "Mirelund", w, {{"MIRELUND_THREADS", ""}});
    const Output got = RunPlugin(dir, "Mirelund", w, {{"MIRELUND_THREADS", "lots"}});
    // Only the files are compared in full, since the warning makes the console texts differ.
    EXPECT_EQ(got.coefficients, want.coefficients);
    EXPECT_EQ(got.runLog, want.runLog);
    // The expected text stops before the thread count, which depends on the machine.
    EXPECT_NE(got.console.find("[Warning] CalculateCoefficientMatrices: MIRELUND_THREADS is not a "
                               "whole number of at least 1; using "),
              std::string::npos)
        << got.console;
}

}  // namespace
