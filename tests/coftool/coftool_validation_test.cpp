// Held-out plane errors, the settings sweep and the in-sample check: exact
// cases, a direct computation, roles, refusals and one whole run on the
// simulated setup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "coefficientfile.h"
#include "fixtures.h"
#include "testsupport.h"
#include "validation.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// The list is taken by value, so putting the path of coftool in front of it leaves the caller's
// arguments unchanged.
ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), coftest::Coftool());
    return testsupport::Run(args);
}

// Plane files of count planes, samples on a grid of x 0..95 by 8 and y 0..70
// by 7; sample(k, x, y) gives the phase and the height of plane k (from 1).
using SampleOf = std::function<std::pair<double, double>(int k, double x, double y)>;
// Each file gets 12 columns (x 0 to 88) times 11 rows (y 0 to 70), 132 samples in all. The sample
// counts expected in the tests below, such as 5 * 12 * 11 or 396, follow from this grid and must
// change with it.
void WritePlanes(const TempDir& dir, int count, const SampleOf& sample) {
    for (int k = 1; k <= count; ++k) {
        std::ofstream out(dir.File("plane" + std::to_string(k) + ".txt"));
        // Nine significant digits are enough to bring any float back exactly. The stream's default
        // of six would add rounding errors larger than the tolerances of the tests that compare
        // against computed heights.
        out.precision(9);
        for (int y = 0; y <= 70; y += 7) {
            for (int x = 0; x <= 95; x += 8) {
                const auto v = sample(k, x, y);
                out << x << ' ' << y << ' ' << v.first << ' ' << v.second << '\n';
            }
        }
    }
}

// With count 0 the files are read from plane1.txt up to the first one missing. A failure is
// recorded with EXPECT because the ASSERT macros return without a value and so can't be used in a
// function that returns one; the planes read so far still go back to the caller.
std::vector<validation::Plane> Read(const TempDir& dir, int count = 0) {
    std::vector<validation::Plane> planes;
    std::string error;
    EXPECT_TRUE(validation::ReadPlanes(dir.Path(), count, &planes, &error)) << error;
    return planes;
}

// Covers the end planes too, while Result::heldout pools only the interior ones. An error that
// shows up only when a fit has to extrapolate to the lowest or highest plane is therefore caught
// here.
double LargestError(const validation::Result& r) {
    double largest = 0.0;
    for (const validation::PlaneResult& p : r.planes)
        largest = std::max(largest, p.stats.max);
    return largest;
}

// An order of n gives a polynomial of n coefficients, so its highest power is n - 1: order 2
// already holds the linear relation and order 4 the cubic one. In these cases the fit to the other
// planes must predict the plane left out, with only rounding left over.
TEST(Validation, HeightsThatArePolynomialsOfThePhaseBelowTheOrderAreReproduced) {
    struct Case {
        const char* name;
        SampleOf sample;
        std::vector<int> orders;
        int intp;
    };
    const std::vector<Case> cases = {
        // Tilted phase surfaces, heights linear in the phase: tilted planes.
        {"linear relation",
         [](int k, double x, double y) {
             // The phase is linear in x and y, so three surface terms can represent it without
             // error. Fewer terms would leave a surface error that has nothing to do with the
             // order under test.
             const double phase = -40.0 + 13.0 * k + 0.05 * x - 0.03 * y;
             return std::make_pair(phase, 2.0 + 0.5 * phase);
         },
         {2, 3, 4},
         3},
        // Flat phase per plane, heights a cubic of the phase.
        {"cubic relation",
         [](int k, double, double) {
             const double phase = -30.0 + 11.0 * k;
             return std::make_pair(phase, 1.0 - 0.25 * phase + 0.01 * phase * phase +
                                              0.0005 * phase * phase * phase);
         },
         {4, 5},
         6},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Seven planes leave six for each fit, enough for order 5, the highest in the cases. With
        // five planes that order would be refused, since one plane is always held out.
        WritePlanes(dir, 7, c.sample);
        const std::vector<validation::Plane> planes = Read(dir);
        ASSERT_EQ(planes.size(), 7u);
        for (int order : c.orders) {
            validation::Options options;
            options.threads = 3;
            const validation::Result r = validation::Validate(planes, order, c.intp, options);
            ASSERT_TRUE(r.fitted) << c.name << ": " << r.reason;
            // Of the seven planes the lowest and the highest stay out of the pooled figures, which
            // leaves five planes of 132 samples, 660 in all.
            EXPECT_EQ(r.heldout.count, 5u * 12u * 11u) << c.name;
            // Heights up to about 40 mm through single-precision surfaces and
            // coefficients: a few float roundings of the height (3e-6 mm seen),
            // where any fault of the fit is off by far more.
            EXPECT_LT(LargestError(r), 2e-5) << c.name << " order " << order;
            EXPECT_EQ(r.unfitted, 0u);
        }
    }
}

TEST(Validation, QuadraticRelationAtOrderTwoMatchesAStraightLineFitByHand) {
    // Flat phases and heights per plane, so that every sample of a plane has
    // the same held-out error: the least-squares line through the other
    // planes' (phase / 64, height), at the plane's own phase.
    TempDir dir;
    // The phases come out as -33, -16, 5, 18, 35 and 52; the extra 4 on plane 3 makes the spacing
    // uneven.
    auto phaseOf = [](int k) { return -50.0 + 17.0 * k + (k == 3 ? 4.0 : 0.0); };
    // The parabola has its lowest point at phase -25, between planes 1 and 2. Plane 1 is still the
    // lowest, at 0.756 against 0.824, and plane 6 the highest, at 24.216. The code below relies on
    // this when it takes planes 1 and n as the end planes, so a change to either formula must keep
    // that order.
    auto heightOf = [](double phase) { return 3.0 + 0.2 * phase + 0.004 * phase * phase; };
    const int n = 6;
    WritePlanes(dir, n, [&](int k, double, double) {
        return std::make_pair(phaseOf(k), heightOf(phaseOf(k)));
    });
    const std::vector<validation::Plane> planes = Read(dir);
    // One surface term, a constant, is enough because each plane's phase is flat. The default
    // options also fit the end planes, which the loop over all six planes needs.
    const validation::Result r = validation::Validate(planes, 2, 1, {});
    ASSERT_TRUE(r.fitted) << r.reason;
    std::vector<double> interior;
    for (int k = 1; k <= n; ++k) {
        // The values as the plane files hold them (nine digits, read as float).
        auto stored = [](double v) { return static_cast<double>(static_cast<float>(v)); };
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int i = 1; i <= n; ++i) {
            if (i == k)
                continue;
            const double x = stored(phaseOf(i)) / 64.0, y = stored(heightOf(phaseOf(i)));
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double m = n - 1;
        // The usual closed form of the least-squares line through the m = 5 remaining points. The
        // denominator can't be zero because the phases differ. Dividing the phase by 64 changes
        // the slope but not the predicted height.
        const double slope = (m * sxy - sx * sy) / (m * sxx - sx * sx);
        const double intercept = (sy - slope * sx) / m;
        // The error is predicted minus stored height, so its sign matters for the mean. For plane
        // 3 the line through the other five gives about 8.05 at phase 5 where the height is 4.1,
        // an error of about +3.95.
        const double expected = intercept + slope * stored(phaseOf(k)) / 64.0 -
                                stored(heightOf(phaseOf(k)));
        const validation::PlaneResult& p = r.planes[static_cast<std::size_t>(k - 1)];
        EXPECT_NEAR(p.stats.mean, expected, 2e-5 + 1e-6 * std::fabs(expected)) << "plane " << k;
        // All samples of a plane share one error, so the rms and the maximum both equal its
        // absolute value, while the mean above keeps the sign.
        EXPECT_NEAR(p.stats.rms, std::fabs(expected), 2e-5 + 1e-6 * std::fabs(expected));
        EXPECT_NEAR(p.stats.max, std::fabs(expected), 2e-5 + 1e-6 * std::fabs(expected));
        EXPECT_GT(std::fabs(expected), 0.01);  // the quadratic term is felt
        if (k != 1 && k != n)
            interior.push_back(expected);
    }
    double squares = 0, sum = 0;
    for (double e : interior) {
        squares += e * e;
        sum += e;
    }
    // The pooled rms is taken over samples, here over planes. The two agree only because each
    // plane has the same 132 samples.
    EXPECT_NEAR(r.heldout.rms, std::sqrt(squares / interior.size()), 2e-5);
    EXPECT_NEAR(r.heldout.mean, sum / interior.size(), 2e-5);
    EXPECT_EQ(r.heldout.count, interior.size() * 12u * 11u);
}

TEST(Validation, ASweepOfTheInteriorPlanesGivesValidatesFiguresForEverySetting) {
    TempDir dir;
    WritePlanes(dir, 6, [](int k, double x, double y) {
        const double z = 6.0 * k + 0.02 * x - 0.01 * y;
        const double phase = -30.0 + 2.5 * z + 0.001 * x * y + 0.002 * z * z;
        return std::make_pair(phase, z);
    });
    const std::vector<validation::Plane> planes = Read(dir);
    validation::Options interiorOnly;
    // Leaves out the fits for the lowest and highest plane. They don't enter the pooled figures,
    // so the sweep must still match a full validation.
    interiorOnly.endPlanes = false;
    const std::vector<validation::Result> sweep =
        validation::Sweep(planes, {2, 3, 6}, {3, 6}, interiorOnly);
    // Three orders times two term counts; the settings that can't be fitted keep their place in
    // the list.
    ASSERT_EQ(sweep.size(), 6u);
    for (const validation::Result& r : sweep) {
        if (r.order == 6) {
            EXPECT_FALSE(r.fitted);  // five planes are left for each fit
            continue;
        }
        // Runs with the default options, which fit the end planes as well. The figures are
        // compared for exact equality, not within a tolerance, so both paths have to add up the
        // same errors in the same way.
        const validation::Result one = validation::Validate(planes, r.order, r.intp, {});
        EXPECT_EQ(r.heldout.count, one.heldout.count);
        EXPECT_EQ(r.heldout.rms, one.heldout.rms) << r.order << " " << r.intp;
        EXPECT_EQ(r.heldout.p99, one.heldout.p99);
        EXPECT_EQ(r.heldout.max, one.heldout.max);
        EXPECT_EQ(r.heldout.mean, one.heldout.mean);
        EXPECT_EQ(r.unfitted, 0u);
        EXPECT_EQ(r.planes[0].stats.count, 0u);  // an end plane, not fitted
        EXPECT_GT(one.planes[0].stats.count, 0u);
    }
}

TEST(Validation, EndPlanesAreTheLowestAndHighestWhateverTheirNumbers) {
    TempDir dir;
    // Plane 2 is the lowest and plane 3 the highest, so taking the first and last file as the ends
    // would give the wrong roles.
    const double heights[] = {20.0, 0.0, 35.0, 10.0, 5.0};
    WritePlanes(dir, 5, [&](int k, double x, double) {
        // The tilt adds at most 0.88 across the grid, well below the smallest gap of 5 between
        // planes, so it can't change their order.
        const double z = heights[k - 1] + 0.01 * x;
        return std::make_pair(-20.0 + 2.0 * z, z);
    });
    const std::vector<validation::Plane> planes = Read(dir);
    const std::vector<validation::Role> roles = validation::AssignRoles(planes);
    const std::vector<validation::Role> want = {
        validation::Role::Interior, validation::Role::End, validation::Role::End,
        validation::Role::Interior, validation::Role::Interior};
    EXPECT_EQ(roles, want);

    ProcessResult r = Tool({"validate", dir.Path(), "--order", "2", "--intp", "3", "--json",
                            dir.File("v.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string json = testsupport::ReadTextFile(dir.File("v.json"));
    EXPECT_NE(json.find("{\"plane\": 2, \"role\": \"end\""), std::string::npos) << json;
    EXPECT_NE(json.find("{\"plane\": 3, \"role\": \"end\""), std::string::npos) << json;
    EXPECT_NE(json.find("{\"plane\": 1, \"role\": \"interior\""), std::string::npos) << json;
    // Three interior planes of 132 samples each make 396. The searched strings fix the order of
    // the keys and the spacing of the JSON as well as the values.
    EXPECT_NE(json.find("\"heldout\": {\"count\": 396,"), std::string::npos) << json;
    // The summary is the last line, over the interior planes.
    std::istringstream lines(r.out);
    std::string line, last;
    while (std::getline(lines, line))
        last = line;
    // rfind with position 0 can match only at the start of the line, so this is a test for a
    // prefix.
    EXPECT_EQ(last.rfind("all    interior       396", 0), 0u) << r.out;
}

TEST(Validation, SettingsThatNeedMorePlanesAreRefusedOrListedAsNotFitted) {
    TempDir dir;
    WritePlanes(dir, 4, [](int k, double x, double y) {
        const double z = 5.0 * k + 0.01 * x;
        return std::make_pair(z * 3.0 + 0.001 * y, z);
    });
    // Order 4 needs four planes for the fit and one to hold out, so four planes are one too few. A
    // single validation then has no result to give and fails.
    ProcessResult r = Tool({"validate", dir.Path(), "--order", "4", "--intp", "3"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("order 4 needs at least 5 planes (4 read)"), std::string::npos) << r.err;

    // The same order inside a sweep isn't fatal: orders 2 and 3 can be fitted with four planes, so
    // the run succeeds, gives the reason on the row for order 4 and still names a best setting.
    r = Tool({"sweep", dir.Path(), "--orders", "2-4", "--intp", "3", "--json",
              dir.File("s.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("    4     3   not fitted: order 4 needs at least 5 planes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("best: order"), std::string::npos) << r.out;
    const std::string json = testsupport::ReadTextFile(dir.File("s.json"));
    EXPECT_NE(json.find("{\"order\": 4, \"intp\": 3, \"heldout\": null, \"reason\":"),
              std::string::npos)
        << json;

    // More surface terms than a plane has samples.
    r = Tool({"validate", dir.Path(), "--order", "2", "--intp", "200"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("132 samples, fewer than 200 surface terms"), std::string::npos)
        << r.err;
}

TEST(Validation, MissingAndEmptyPlaneFilesAreReportedAsTheBuilderReportsThem) {
    TempDir dir;
    WritePlanes(dir, 4, [](int k, double x, double) {
        const double z = 5.0 * k + 0.01 * x;
        return std::make_pair(z * 3.0, z);
    });
    // Leaves a gap, with planes 1, 2 and 4 present. Reading without a count must stop at 2 and not
    // pick up plane 4, while an explicit count of 4 turns the gap into an error.
    std::remove(dir.File("plane3.txt").c_str());
    // Without --planes: up to the first missing file.
    std::vector<validation::Plane> planes = Read(dir);
    EXPECT_EQ(planes.size(), 2u);
    ProcessResult r = Tool({"validate", dir.Path(), "--order", "2", "--intp", "3", "--planes", "4"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error opening file: " + dir.File("plane3.txt")), std::string::npos)
        << r.err;
    // When even plane1.txt can't be opened, the run must fail rather than treat the directory as
    // holding zero planes.
    r = Tool({"sweep", dir.Path() + "/none", "--orders", "2", "--intp", "3"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error opening file: " + dir.Path() + "/none/plane1.txt"),
              std::string::npos)
        << r.err;

    // An empty file exists, so it doesn't end the series quietly as a missing one does; it is an
    // error even without --planes.
    testsupport::WriteFile(dir.File("plane3.txt"), "");
    r = Tool({"validate", dir.Path(), "--order", "2", "--intp", "3"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(dir.File("plane3.txt") + ": no samples"), std::string::npos) << r.err;
    r = Tool({"check", dir.Path(), dir.File("absent.cof")});
    EXPECT_EQ(r.exitCode, 1);
}

TEST(Validation, CheckEvaluatesTheTableAtTheNearestPixelAndCountsSamplesOutside) {
    TempDir dir;
    // A table of 50 x 40 pixels whose every pixel maps phase p to 1 + 2 p.
    const int w = 50, h = 40;
    tablebuilder::coefficientfile::Header header;
    header.matrixCount = 2;
    header.width = w;
    header.height = h;
    // The matrices lie one after the other: the first w * h values are the constant terms, all 1,
    // and the next w * h the factors of the phase, set to 2 below.
    std::vector<float> values(2 * w * h, 1.0f);
    std::fill(values.begin() + w * h, values.end(), 2.0f);
    // Rows follow each other within a matrix, so pixel (x, y) is at y * w + x. Only the constant
    // changes: phase 3 now gives 7.5 where the sample below says 7.
    values[7 * w + 10] = 1.5f;  // pixel (10, 7): off by 0.5
    std::string error;
    ASSERT_TRUE(coftest::WriteCof(dir.File("t.cof"), header, values, &error)) << error;
    // 298 exact samples more over rows 20 to 25, so that the two outside are
    // below 1 % of all: a few samples beyond the edge, not a table of another
    // size, which check refuses.
    std::string text =
        "10.4 6.6 3 7\n"  // nearest pixel (10, 7)
        "20 20 1.5 4\n"   // exact
        "49.6 10 1 3\n"   // column 50: outside
        "3 -0.6 1 3\n";   // row -1: outside
    // Phase 1 gives 1 + 2 = 3, so these samples are exact. With them the file has 302 samples, of
    // which 2 are outside, about 0.66 %.
    for (int i = 0; i < 298; ++i)
        text += std::to_string(i % w) + " " + std::to_string(20 + i / w) + " 1 3\n";
    testsupport::WriteFile(dir.File("plane1.txt"), text);
    ProcessResult r = Tool({"check", dir.Path(), dir.File("t.cof"), "--json", dir.File("c.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string json = testsupport::ReadTextFile(dir.File("c.json"));
    // Only one of the 300 counted samples is off, by 0.5: the rms is sqrt(0.25 / 300) = 0.0288675
    // and the mean 0.5 / 300 = 0.0016667. The 99th percentile is 0 because a single sample is a
    // third of a percent. Samples outside the table enter none of these figures.
    EXPECT_NE(json.find("{\"plane\": 1, \"outside\": 2, \"count\": 300, \"rms\": 0.0288675135, "
                        "\"p99\": 0, \"max\": 0.5, \"mean\": 0.00166666667}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"all\": {\"count\": 300,"), std::string::npos) << json;
}

TEST(Validation, ASweepWithoutListsTriesTheUsualGrid) {
    TempDir dir;
    // Six planes are the fewest that let order 5, the highest of the default grid, be fitted with
    // one plane held out.
    ProcessResult r = testsupport::Run({testsupport::BinDir() + "/planegen", "--size", "64x48",
                                        "--planes", "6", "--spacing", "4", "--out", dir.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const ProcessResult plain = Tool({"sweep", dir.Path()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const ProcessResult listed =
        Tool({"sweep", dir.Path(), "--orders", "2-5", "--intp", "6,10,15,21"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // The whole output is compared, so the default lists must hold the same values in the same
    // order as the ones spelled out.
    EXPECT_EQ(plain.out, listed.out);
    EXPECT_NE(plain.out.find("best: order"), std::string::npos) << plain.out;
    // One list given: the other keeps its default.
    const ProcessResult orders = Tool({"sweep", dir.Path(), "--orders", "3"});
    ASSERT_EQ(orders.exitCode, 0) << orders.err;
    std::vector<int> tried;
    std::istringstream lines(orders.out);
    for (std::string line; std::getline(lines, line);) {
        int order = 0, intp = 0;
        if (std::sscanf(line.c_str() + 1, "%d %d", &order, &intp) == 2 && order == 3)
            tried.push_back(intp);
    }
    EXPECT_EQ(tried, (std::vector<int>{6, 10, 15, 21})) << orders.out;
}

TEST(Validation, TheRecommendedSettingIsNearlyTheBestOnATestScene) {
    // The simulated setup: the sweep chooses on the planes alone; each setting's
    // table is then built and applied to a test scene with known heights.
    TempDir dir;
    const std::string bin = testsupport::BinDir();
    const std::vector<std::string> setup = {"--size", "160x120", "--planes", "7", "--first",
                                            "0",      "--step",  "5",        "--spacing", "6",
                                            "--phase-noise", "0.01"};
    std::vector<std::string> args = {bin + "/planegen"};
    args.insert(args.end(), setup.begin(), setup.end());
    args.insert(args.end(), {"--out", dir.Path(), "--scene", dir.Path()});
    ProcessResult r = testsupport::Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // These lists must cover the same settings as the loops below. A recommendation outside the
    // loops would never get a scene error to compare.
    r = Tool({"sweep", dir.Path(), "--orders", "2-4", "--intp", "6,10,15", "--json",
              dir.File("s.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int bestOrder = 0, bestIntp = 0;
    ASSERT_EQ(std::sscanf(r.out.substr(r.out.find("best: order")).c_str(),
                          "best: order %d, intp %d", &bestOrder, &bestIntp),
              2)
        << r.out;

    // The builder is given only the bare name t.cof and no directory for the planes, so it has to
    // run where planegen wrote them.
    testsupport::ProcessOptions here;
    here.workingDirectory = dir.Path();
    // The zero stays if no setting in the loops equals the recommended one. The check for a value
    // above zero after the loops catches that, since a zero would otherwise pass the final
    // comparison.
    double bestScene = 1e9, recommendedScene = 0;
    for (int order = 2; order <= 4; ++order) {
        for (int intp : {6, 10, 15}) {
            // The size and the 7 planes repeat what planegen was given above and must change
            // together with it. Each round writes t.cof again, so the table has to be applied
            // before the next setting is built.
            r = testsupport::Run({bin + "/mexrun", "Mirelund", "--str", "t.cof", "160", "120",
                                  "7", std::to_string(order), std::to_string(intp)},
                                 here);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            r = Tool({"apply", dir.File("t.cof"), dir.File("scene_phase.npy"), dir.File("h.npy"),
                      "--truth", dir.File("scene_height.npy")});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const double rms = std::stod(coftest::Field(r.out, "rms error"));
            bestScene = std::min(bestScene, rms);
            if (order == bestOrder && intp == bestIntp)
                recommendedScene = rms;
        }
    }
    EXPECT_GT(recommendedScene, 0.0);
    // The sweep never sees the scene, so its choice needn't be the very best there, only within
    // half as much again: with a best rms of 0.02, up to 0.03 passes.
    EXPECT_LE(recommendedScene, 1.5 * bestScene)
        << "recommended order " << bestOrder << ", intp " << bestIntp;
}

}  // namespace
