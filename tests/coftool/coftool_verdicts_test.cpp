// The verdicts of the quality commands: check's acceptance limits and its
// refusal of tables of another size, the sweep's one-standard-error
// recommendation, and validate naming the worst samples of a plane that stands
// out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "recommendation.h"
#include "testsupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// Runs args[0] with the rest as its arguments and returns the exit status and both output streams.
// It judges nothing itself, so each caller has to check exitCode.
ProcessResult Tool(std::vector<std::string> args, const std::string& cwd = "") {
    testsupport::ProcessOptions options;
    options.workingDirectory = cwd;
    return testsupport::Run(args, options);
}

std::string Bin(const std::string& name) {
    return testsupport::BinDir() + "/" + name;
}

// planegen's demo planes in dir/planes, and a table of width x height built
// from them by Mirelund as dir/NAME.
class Planes {
  public:
    // The checks here and in Table are EXPECT, not ASSERT: a fatal assertion returns without a
    // value, which neither a constructor nor a function returning a string allows. A failed setup
    // is therefore recorded and the test runs on.
    Planes() {
        EXPECT_EQ(Tool({"mkdir", "-p", Folder()}).exitCode, 0);
        const ProcessResult r = Tool({Bin("planegen"), "--out", Folder(), "--phase-noise", "0.01"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    std::string Folder() const { return dir_.File("planes"); }
    std::string Table(const std::string& name, int width, int height) const {
        const std::string path = dir_.File(name);
        // Mirelund opens plane1.txt and so on by bare name, so it has to run inside the planes
        // folder. The numbers after the height are 8 planes, order 3 and 15 surface terms.
        const ProcessResult r = Tool({Bin("mexrun"), "Mirelund", path, std::to_string(width),
                                      std::to_string(height), "8", "3", "15"},
                                     Folder());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return path;
    }
    std::string File(const std::string& name) const { return dir_.File(name); }

  private:
    TempDir dir_;
};

TEST(CoftoolCheck, AcceptanceLimitsDecideTheExitStatus) {
    const Planes planes;
    const std::string cof = planes.Table("surfaces.cof", 640, 480);
    // The table's in-sample rms is the phase noise, about 0.037 mm; its largest
    // error about 0.17 mm.
    struct Case {
        std::vector<std::string> limits;
        // 0 when the limits hold or none is given, 1 when the table exceeds one, 2 when a limit's
        // value is refused.
        int status;
        const char* says;  // in the output or the error
    };
    // The limits lie on either side of the table's errors: 0.05 is above the rms of 0.037 and 0.02
    // below it, 0.5 is above the largest error of 0.17 and 0.1 below it. "rms 0.03" is cut short
    // so that the noise may move the later digits. With both limits exceeded, one message has to
    // name both, the rms first.
    const Case cases[] = {
        {{}, 0, "all "},
        {{"--max-rms", "0.05"}, 0, "PASS: rms 0.03"},
        {{"--max-rms", "0.05", "--max-abs", "0.5"}, 0, "PASS"},
        {{"--max-rms", "0.02"}, 1, "rms 0.03"},
        {{"--max-abs", "0.1"}, 1, "exceeds --max-abs 0.1 mm"},
        {{"--max-rms", "0.02", "--max-abs", "0.1"}, 1, "exceeds --max-rms 0.02 mm; largest"},
        {{"--max-rms", "-1"}, 2, "--max-rms takes a length in mm"},
        {{"--max-abs", "much"}, 2, "--max-abs takes a length in mm"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{coftest::Coftool(), "check", planes.Folder(), cof};
        args.insert(args.end(), c.limits.begin(), c.limits.end());
        const ProcessResult r = Tool(args);
        EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        // The search above accepts either stream; a failed limit must also put its verdict on
        // standard output.
        if (c.status == 1) {
            EXPECT_NE(r.out.find("FAIL: "), std::string::npos) << r.out;
        }
    }
}

TEST(CoftoolCheck, RefusesATableOfAnotherSizeThanTheSamples) {
    const Planes planes;
    struct Case {
        const char* name;
        int width, height;
        const char* reason;
    };
    // The samples belong to a 640x480 table. With the sides swapped, x runs past the width of 480.
    // The large table has four times the pixels, 1228800 against 307200, so the samples can cover
    // a quarter at most, and the message says 24 %.
    const Case cases[] = {
        {"swapped sides", 480, 640, "lie outside the 480x640 table"},
        {"too small", 100, 100, "lie outside the 100x100 table"},
        {"too large", 1280, 960, "cover only 24 % of the 1280x960 table"},
    };
    for (const Case& c : cases) {
        const std::string cof = planes.Table(std::string(c.name) + ".cof", c.width, c.height);
        const ProcessResult r = Tool({coftest::Coftool(), "check", planes.Folder(), cof});
        EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.out;
        // Status 1 is also what an exceeded limit gives, so the text on standard error is what
        // tells a refusal from a failed limit.
        EXPECT_NE(r.err.find("does not fit the plane files: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // The refusal has to come before any statistics are printed.
        EXPECT_EQ(r.out, "") << c.name;
    }
}

// A fitted setting whose interior planes have the given held-out rms values
// (one sample each, so the setting's rms is their root mean square).
validation::Result Setting(int order, int intp, const std::vector<double>& planeRms) {
    validation::Result r;
    r.order = order;
    r.intp = intp;
    r.fitted = true;
    double squares = 0.0;
    for (std::size_t k = 0; k < planeRms.size(); ++k) {
        validation::PlaneResult p;
        // Interior planes are numbered from 2, because plane 1 is an outer one: k = 0 becomes
        // plane 2.
        p.plane = static_cast<int>(k + 2);
        p.role = validation::Role::Interior;
        p.stats.count = 1;
        p.stats.rms = planeRms[k];
        r.planes.push_back(p);
        squares += planeRms[k] * planeRms[k];
    }
    r.heldout.count = planeRms.size();
    // With one sample a plane, all planes weigh the same. planeRms must not be empty, or this
    // divides zero by zero and the rms is NaN.
    r.heldout.rms = std::sqrt(squares / planeRms.size());
    return r;
}

TEST(SweepRecommendation, TakesTheSmallestSettingWithinOneStandardErrorOfTheBest) {
    // The best (4, 21) has planes of rms 1, 2, 3: standard deviation 1, standard
    // error 1 / sqrt(3) = 0.577 mm over its rms of sqrt(14 / 3) = 2.160 mm.
    const double best = std::sqrt(14.0 / 3.0);
    const double se = 1.0 / std::sqrt(3.0);
    // The order of this list matters: best and recommended are indices into it, not orders. The
    // reach is 2.160 + 0.577 = 2.737 mm, so index 1 at 2.747 is out, while index 2 at 2.727 and
    // index 3 at 2.260 are in. Index 2 wins although index 3 has the smaller error.
    std::vector<validation::Result> results = {
        Setting(2, 6, {9, 9, 9}),                                                // far off
        Setting(3, 15, {best + se + 0.01, best + se + 0.01, best + se + 0.01}),  // just beyond
        Setting(3, 21, {best + se - 0.01, best + se - 0.01, best + se - 0.01}),  // just within
        Setting(4, 10, {best + 0.1, best + 0.1, best + 0.1}),  // within, more coefficients
        Setting(4, 21, {1, 2, 3}),
    };
    // It has the lowest order and the fewest terms of the list, so a choice by size alone would
    // take it.
    validation::Result unfitted;
    unfitted.order = 1;
    unfitted.intp = 3;
    results.push_back(unfitted);  // never chosen
    validation::Recommendation a = validation::Recommend(results);
    EXPECT_EQ(a.best, 4);
    EXPECT_EQ(a.recommended, 2);
    // The deviation divides by n - 1: (1 + 0 + 1) / 2 = 1. Dividing by n would give 0.471 instead
    // of 0.577.
    EXPECT_NEAR(a.standardError, se, 1e-12);
    EXPECT_EQ(a.planes, 3);
    EXPECT_NE(a.reason.find("within one standard error (0.5774 mm, over 3 held-out planes) of "
                            "the best's 2.1602 mm"),
              std::string::npos)
        << a.reason;

    // Fewer surface terms decide between settings of the same order.
    results[1] = Setting(3, 15, {best + 0.2, best + 0.2, best + 0.2});
    EXPECT_EQ(validation::Recommend(results).recommended, 1);

    // Nothing else within reach: the best is recommended, and says so.
    const std::vector<validation::Result> alone = {Setting(2, 6, {9, 9, 9}),
                                                   Setting(4, 21, {2, 2, 2})};
    a = validation::Recommend(alone);
    EXPECT_EQ(a.recommended, 1);
    EXPECT_EQ(a.standardError, 0.0);
    EXPECT_NE(a.reason.find("no smaller setting"), std::string::npos) << a.reason;

    // With no fitted setting there is no index to give, and -1 says so.
    EXPECT_EQ(validation::Recommend({unfitted}).recommended, -1);
}

TEST(SweepRecommendation, TheSweepShowsItBesideTheBestAndWritesBothToJson) {
    const Planes planes;
    const std::string json = planes.File("sweep.json");
    const ProcessResult r = Tool({coftest::Coftool(), "sweep", planes.Folder(), "--orders", "2-5",
                                  "--intp", "6,10,15,21", "--json", json});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int bestOrder = 0, bestIntp = 0, order = 0, intp = 0;
    const std::size_t b = r.out.find("best: order");
    const std::size_t c = r.out.find("recommended: order");
    // Both positions must be known to exist before they are added to the text's pointer below;
    // npos would point far outside it.
    ASSERT_NE(b, std::string::npos) << r.out;
    ASSERT_NE(c, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + b, "best: order %d, intp %d", &bestOrder, &bestIntp), 2);
    ASSERT_EQ(std::sscanf(r.out.c_str() + c, "recommended: order %d, intp %d", &order, &intp), 2);
    // On the demo's planes orders 3-5 with 15 or 21 terms are all at the noise:
    // the rule takes order 3, not the best's larger table.
    EXPECT_EQ(order, 3) << r.out;
    // The best's own order is not fixed, since the noise decides it; the recommendation just may
    // not exceed it.
    EXPECT_LE(order, bestOrder);
    // Only the recommendation's own line, so that the reason cannot be found elsewhere in the
    // output.
    const std::string why = r.out.substr(c, r.out.find('\n', c) - c);
    EXPECT_NE(why.find("within one standard error"), std::string::npos) << why;
    const std::string text = testsupport::ReadFile(json);
    EXPECT_NE(text.find("\"best\": {\"order\": " + std::to_string(bestOrder) +
                        ", \"intp\": " + std::to_string(bestIntp) + "}"),
              std::string::npos)
        << text;
    // The match stops before the standard error's value, which depends on the noise.
    EXPECT_NE(text.find("\"recommended\": {\"order\": " + std::to_string(order) +
                        ", \"intp\": " + std::to_string(intp) + ", \"standard_error\": "),
              std::string::npos)
        << text;
}

TEST(CoftoolValidate, NamesTheWorstSamplesOfAPlaneThatStandsOut) {
    const Planes planes;
    // The untouched planes are the control: nothing may stand out until the fault is put in.
    const ProcessResult clean =
        Tool({coftest::Coftool(), "validate", planes.Folder(), "--order", "3", "--intp", "15"});
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_EQ(clean.out.find("stands out"), std::string::npos) << clean.out;

    // Lines 100 to 199 of plane 3 off by one fringe: an unwrapping fault.
    const std::string path = planes.Folder() + "/plane3.txt";
    std::istringstream in(testsupport::ReadFile(path));
    std::string line, text;
    // n counts from 1, as the line numbers in coftool's output do, so the two can be compared
    // below.
    for (int n = 1; std::getline(in, line); ++n) {
        if (n >= 100 && n < 200) {
            std::istringstream fields(line);
            double x, y, phase, z;
            fields >> x >> y >> phase >> z;
            char buffer[128];
            // Only the phase changes, by 2 pi; x, y and z are written back as read, to nine
            // digits.
            std::snprintf(buffer, sizeof buffer, "%.9g %.9g %.9g %.9g", x, y, phase + 2 * M_PI, z);
            line = buffer;
        }
        text += line + "\n";
    }
    testsupport::WriteFile(path, text);
    const std::string json = planes.File("validate.json");
    const ProcessResult r = Tool({coftest::Coftool(), "validate", planes.Folder(), "--order", "3",
                                  "--intp", "15", "--json", json});
    // A plane that stands out is reported, but the exit status stays 0.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(r.out.find("plane 3 stands out"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("plane 1 stands out"), std::string::npos) << r.out;
    int count = 0;
    // Each search starts one character past the last hit, so every listed sample is counted once.
    for (std::size_t at = r.out.find("plane3.txt:"); at != std::string::npos;
         at = r.out.find("plane3.txt:", at + 1), ++count) {
        int n = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "plane3.txt:%d (x", &n), 1) << r.out;
        EXPECT_TRUE(n >= 100 && n < 200) << "line " << n;
    }
    EXPECT_EQ(count, 5);
    const std::string report = testsupport::ReadFile(json);
    // Every line from 100 to 199 begins with 1, so the cut-off text fits whichever of them is
    // listed first.
    EXPECT_NE(report.find("\"stands_out\": true, \"worst\": [{\"line\": 1"), std::string::npos)
        << report;
}

}  // namespace
