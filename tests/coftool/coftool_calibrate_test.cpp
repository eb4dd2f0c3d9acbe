// coftool calibrate: the plug-in's table and run log from the same planes, and
// a refusal with its reason (and no file touched) for every plane set that
// would not give a table good to use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::TempDir;

// Runs coftool's calibrate command on small simulated plane folders and judges the table, the run
// log, the console text and the exit status. The fixture fills one folder with planegen's five
// noisy planes and keeps a second one for outputs. Two tests let mexrun write a reference, m.cof,
// among the planes and compare coftool's bytes with it, so mexrun has to run first. The refusal
// cases make their own folders, spoil one thing and expect status 1, a reason and unchanged files;
// faults of the command line itself expect status 2.
ProcessResult Coftool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::BinDir() + "/coftool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv);
}

// GoogleTest builds a new fixture object for each test, so the reference files that one test
// writes into planes are not seen by the next.
class CoftoolCalibrate : public ::testing::Test {
  protected:
    void SetUp() override {
        // A sample at each third pixel of 48 x 36 gives 16 x 12 = 192 samples per plane, the
        // number that the console text is checked for. A fatal failure here keeps the test body
        // from running on an empty folder.
        ASSERT_EQ(testsupport::Run({testsupport::BinDir() + "/planegen", "--size", "48x36",
                                    "--planes", "5", "--spacing", "3", "--phase-noise", "0.02",
                                    "--out", planes.Path()})
                      .exitCode,
                  0);
    }
    TempDir planes;
    TempDir work;
};

TEST_F(CoftoolCalibrate, GivesThePlugInsTableAndRunLogForEveryThreadCount) {
    testsupport::ProcessOptions here;
    // mexrun gets the bare name m.cof, so its working directory decides where the reference lands;
    // it is read back from the plane folder.
    here.workingDirectory = planes.Path();
    ProcessResult m = testsupport::Run(
        {testsupport::BinDir() + "/mexrun", "Mirelund", "--str", "m.cof", "48", "36", "5", "3", "10"},
        here);
    ASSERT_EQ(m.exitCode, 0) << m.err;
    // The one reference serves three runs, so sharing the work among threads may not change a
    // single bit of the sums. 8 threads are more than the five planes.
    for (const char* threads : {"1", "3", "8"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const std::string out = work.File(std::string("t") + threads + ".cof");
        ProcessResult r = Coftool({"calibrate", planes.Path(), "--size", "48x36", "--order", "3",
                                   "--intp", "10", "--out", out, "--threads", threads});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(out), ReadFile(planes.File("m.cof")));
        // Dropping the last three characters keeps the dot: t3.cof becomes t3. and then t3.err.
        EXPECT_EQ(ReadFile(out.substr(0, out.size() - 3) + "err"), ReadFile(planes.File("m.err")));
        // The plug-in's console text after its banner, but for the file names.
        EXPECT_NE(r.out.find("Successfully read 192 points from file plane5.txt\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Writing coefficients to file: " + out + "\n"), std::string::npos);
    }
}

TEST_F(CoftoolCalibrate, ASettingsFileRepeatsTheCalibrationAndTheCommandLineWins) {
    testsupport::ProcessOptions here;
    here.workingDirectory = planes.Path();
    ASSERT_EQ(testsupport::Run({testsupport::BinDir() + "/mexrun", "Mirelund", "--str", "m.cof",
                                "48", "36", "5", "3", "10"},
                               here)
                  .exitCode,
              0);
    // The table named by the settings file lands in the plane folder.
    testsupport::WriteFile(planes.File("fringecal.settings"),
                           "fringecal-settings 1\nwidth 48\nheight 36\norder 3\nintp_order 10\n"
                           "table s.cof\n");
    // Size, order, intp and output are left off the command line, so the run succeeds only if the
    // settings file supplies them.
    ProcessResult r = Coftool({"calibrate", planes.Path(), "--settings",
                               planes.File("fringecal.settings")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(planes.File("s.cof")), ReadFile(planes.File("m.cof")));
    // An option on the command line stands above the file's value.
    const std::string out = work.File("o.cof");
    // Order and output are overridden here, while the size and intp still have to come from the
    // file.
    r = Coftool({"calibrate", planes.Path(), "--settings", planes.File("fringecal.settings"),
                 "--order", "2", "--out", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(ReadFile(out), ReadFile(planes.File("m.cof")));
    // A 24-byte header and 2 x 4 x 48 x 36 = 13824 bytes of coefficients make 13848. The size
    // shows that order 2 was used; a mere difference from m.cof would not.
    EXPECT_EQ(ReadFile(out).size(), 24u + 2u * 4u * 48u * 36u);  // two matrices: order 2
    // A settings file with a fault is refused naming it; one without the
    // table's settings leaves them to the command line.
    testsupport::WriteFile(work.File("bad.settings"), "fringecal-settings 1\norder 0\n");
    // A bad value inside the file counts as bad input, status 1. Settings that are given nowhere
    // count as an incomplete command line, status 2, as the next run shows.
    r = Coftool({"calibrate", planes.Path(), "--settings", work.File("bad.settings")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.settings"), std::string::npos) << r.err;
    testsupport::WriteFile(work.File("empty.settings"), "fringecal-settings 1\n");
    r = Coftool({"calibrate", planes.Path(), "--settings", work.File("empty.settings")});
    EXPECT_EQ(r.exitCode, 2) << r.err;
}

TEST(CoftoolCalibrateRefusals, WhatWouldNotGiveATableGoodToUseIsRefusedAndTheTableLeftAsItWas) {
    // Each case spoils a fresh plane folder (or asks for a setting that does
    // not fit it) and names the text the refusal must hold; P(k) stands for the
    // path of plane k.
    struct Case {
        const char* what;
        // Runs after the planes and the old table exist and before coftool starts. It gets P as an
        // argument because the folders are made anew for each case, long after this list is built.
        std::function<void(const std::function<std::string(int)>& P)> spoil;
        // Option and value in turn, as a flat list; an empty list keeps the good settings.
        std::vector<std::string> options;  // changed from the good ones
        std::function<std::string(const std::function<std::string(int)>& P)> reason;
    };
    const std::vector<Case> cases = {
        {"commas", [](auto P) { testsupport::WriteFile(P(2), "1,2,3,4\n5,6,7,8\n"); }, {},
         [](auto P) { return P(2) + ": no samples"; }},
        {"a header line",
         [](auto P) { testsupport::WriteFile(P(3), "x y phase height\n" + ReadFile(P(3))); }, {},
         [](auto P) { return P(3) + ": no samples"; }},
        {"an empty file", [](auto P) { testsupport::WriteFile(P(2), ""); }, {},
         [](auto P) { return P(2) + ": no samples"; }},
        {"a missing plane", [](auto P) { std::remove(P(4).c_str()); }, {"--planes", "5"},
         [](auto P) { return "Error opening file: " + P(4); }},
        {"a folder as a plane",
         [](auto P) {
             // The plane file has to go first, since mkdir fails on a name that is taken.
             std::remove(P(2).c_str());
             mkdir(P(2).c_str(), 0700);
         },
         {}, [](auto P) { return "Error opening file: " + P(2) + ": not a regular file (a folder)"; }},
        {"a pipe as a plane",
         [](auto P) {
             // Nothing writes to this pipe, so an ordinary blocking open for reading would wait
             // without end; the refusal has to come before that.
             std::remove(P(2).c_str());
             mkfifo(P(2).c_str(), 0600);
         },
         {}, [](auto P) { return "Error opening file: " + P(2) + ": not a regular file (a pipe)"; }},
        {"swapped sides", [](auto) {}, {"--size", "36x48"},
         [](auto) { return std::string("lie outside the 36x48 table"); }},
        {"a table too small", [](auto) {}, {"--size", "20x20"},
         [](auto) { return std::string("lie outside the 20x20 table"); }},
        {"a table too large", [](auto) {}, {"--size", "200x100"},
         [](auto) { return std::string("cover only 8 % of the 200x100 table"); }},
        {"order above the plane count", [](auto) {}, {"--order", "6"},
         [](auto) { return std::string("order (6) must not exceed no_img (5)"); }},
        {"too few samples for the surface", [](auto) {}, {"--intp", "400"},
         [](auto) { return std::string("has 192 samples, fewer than the 400 terms of its surfaces"); }},
        {"a fit that does not converge",
         [](auto P) {
             // One sample far beyond the others (too few to be outside the table).
             const std::string text = ReadFile(P(2));
             // Replaces the first number of the file and keeps the text from the first space on,
             // so the sample still has its other values.
             testsupport::WriteFile(P(2), "-1e30" + text.substr(text.find(' ')));
         },
         {"--intp", "28"},
         [](auto) { return std::string("numeric failure: no convergence in 30 dsvdcmp iterations"); }},
        {"the table is a plane file", [](auto) {}, {"--out", "PLANE1"},
         [](auto P) { return "the output " + P(1) + " is the input " + P(1) + ": not replaced"; }},
        {"the run log is a plane file",
         [](auto P) {
             // The log's name follows from the table's, t.cof giving t.err, so the clash with
             // plane 2 shows only when the link is followed.
             ASSERT_EQ(symlink(P(2).c_str(), (P(0) + "/t.err").c_str()), 0);
         },
         {"--out", "TABLE"},
         [](auto P) { return "the output " + P(0) + "/t.err is the input " + P(2) + ": not replaced"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir planes;
        TempDir work;
        ASSERT_EQ(testsupport::Run({testsupport::BinDir() + "/planegen", "--size", "48x36",
                                    "--planes", "5", "--spacing", "3", "--out", planes.Path()})
                      .exitCode,
                  0);
        // P(0): the work folder.
        auto P = [&](int k) {
            // Plane files count from 1, which leaves 0 free for the work folder.
            return k == 0 ? work.Path() : planes.File("plane" + std::to_string(k) + ".txt");
        };
        const std::string table = work.File("t.cof");
        // Known bytes under the output name make any truncation or early write visible after the
        // refusal.
        testsupport::WriteFile(table, "old table");
        c.spoil(P);
        std::vector<std::string> args = {"calibrate", planes.Path(), "--size", "48x36",
                                         "--order", "3", "--intp", "10", "--out", table};
        for (std::size_t i = 0; i + 1 < c.options.size(); i += 2) {
            // PLANE1 and TABLE are placeholders, because the real paths exist only once this
            // case's folders do.
            std::string value = c.options[i + 1];
            if (value == "PLANE1")
                value = P(1);
            if (value == "TABLE")
                value = table;
            bool replaced = false;
            // Starts at 2 to pass over the command and the folder, so j lands on option names. For
            // the pair --order 6, j = 4 matches and args[5] changes from 3 to 6.
            for (std::size_t j = 2; j + 1 < args.size(); j += 2) {
                if (args[j] == c.options[i]) {
                    args[j + 1] = value;
                    replaced = true;
                }
            }
            // Reached by --planes, which the good arguments do not hold.
            if (!replaced) {
                args.push_back(c.options[i]);
                args.push_back(value);
            }
        }
        // Read after the spoiling and before the run, so the comparison below shows what coftool
        // did, which matters most where plane 1 is the output.
        const std::string plane1 = ReadFile(P(1));
        ProcessResult r = Coftool(args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason(P)), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(table), "old table");
        EXPECT_EQ(ReadFile(P(1)), plane1);
    }
}

TEST_F(CoftoolCalibrate, BadUsageIsStatusTwo) {
    // The first list spells out its type because the element type of the braced list is deduced
    // from it. The folder x is not created by the test: status 2 is expected from the arguments
    // alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"calibrate", "--size", "48x36", "--order", "3", "--intp", "10"},
          {"calibrate", "x", "--order", "3", "--intp", "10"},
          {"calibrate", "x", "--size", "48", "--order", "3", "--intp", "10"},
          {"calibrate", "x", "--size", "48x36", "--order", "0", "--intp", "10"},
          {"calibrate", "x", "--size", "48x36", "--order", "3", "--intp", "10", "--threads", "0"}}) {
        EXPECT_EQ(Coftool(args).exitCode, 2);
    }
}

}  // namespace
