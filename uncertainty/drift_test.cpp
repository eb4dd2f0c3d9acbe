#include "drift.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "history.h"

namespace uncertainty {
namespace {

constexpr int kWidth = 32, kHeight = 24;
constexpr double kCurve = 0.05;

double Base(double x, double y) { return 3.0 + 0.3 * x + 0.05 * y; }
double Gain(double x) { return 4.0 + 0.01 * x; }  // mm per rad at the bottom plane

// Heights are c2 u^2 + c1 u of u = phase - Base: a slope that grows with the height.
coefficientfile::Table Table() {
    coefficientfile::Table t;
    t.header.matrixCount = 3;
    t.header.width = kWidth;
    t.header.height = kHeight;
    const std::size_t n = kWidth * kHeight;
    t.values.assign(3 * n, 0.0f);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double b = Base(x, y), c1 = Gain(x);
            const std::size_t i = y * kWidth + x;
            t.values[i] = float(kCurve * b * b - c1 * b);
            t.values[n + i] = float(c1 - 2 * kCurve * b);
            t.values[2 * n + i] = float(kCurve);
        }
    }
    return t;
}

// Planes at the heights, their phases moved by phaseShift (rad) and the
// heights the table should give off by heightShift (mm); phase noise 0.002.
std::vector<std::vector<PlaneSample>> Planes(std::vector<double> heights, double phaseShift,
                                             double heightShift) {
    std::mt19937 random(5);
    std::normal_distribution<double> normal(0.0, 0.002);
    std::vector<std::vector<PlaneSample>> planes;
    for (double h : heights) {
        std::vector<PlaneSample> samples;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const double hh = h + heightShift, c1 = Gain(x);
                const double u = (-c1 + std::sqrt(c1 * c1 + 4 * kCurve * hh)) / (2 * kCurve);
                samples.push_back(PlaneSample{float(x), float(y),
                                              float(Base(x, y) + u + phaseShift + normal(random)),
                                              float(h)});
            }
        }
        planes.push_back(samples);
    }
    return planes;
}

TEST(Drift, APhaseShiftFailsAndIsCorrectedAsAPhaseShift) {
    const coefficientfile::Table table = Table();
    DriftFigures f;
    std::string error;
    ASSERT_TRUE(MeasureDrift(Planes({0, 35}, 0.0, 0.0), table, 0.05, &f, &error)) << error;
    EXPECT_TRUE(f.pass);
    EXPECT_NEAR(f.bias, 0.0, 0.002);

    const auto drifted = Planes({0, 35}, 0.05, 0.0);
    ASSERT_TRUE(MeasureDrift(drifted, table, 0.05, &f, &error));
    EXPECT_FALSE(f.pass);
    // 0.05 rad through slopes of 4.16 mm/rad (bottom) and 4.90 (top) on the
    // average column, more to the right: a bias of 0.05 * 4.53 mm and a tilt
    // along the rows.
    EXPECT_NEAR(f.bias, 0.05 * 4.53, 0.003);
    EXPECT_GT(f.tilt, 0.001);

    Correction c;
    ASSERT_TRUE(FitCorrection(drifted, table, &c, &error)) << error;
    EXPECT_EQ(c.kind, CorrectionKind::Phase);
    // What is left is the noise (0.002 rad, 0.009 mm); a height offset leaves twice that.
    EXPECT_LT(c.rmsAfter, 0.0095);
    EXPECT_GT(c.rmsOther, 2 * c.rmsAfter);
    const coefficientfile::Table corrected = CorrectedTable(table, c);
    ASSERT_TRUE(MeasureDrift(drifted, corrected, 0.05, &f, &error));
    EXPECT_TRUE(f.pass);
    EXPECT_NEAR(f.bias, 0.0, 0.002);
    // Also at a height that no re-measured plane had.
    ASSERT_TRUE(MeasureDrift(Planes({17}, 0.05, 0.0), corrected, 0.01, &f, &error));
    EXPECT_TRUE(f.pass) << f.bias << " " << f.tilt;
}

TEST(Drift, AHeightShiftIsCorrectedAsAHeightShift) {
    const coefficientfile::Table table = Table();
    const auto drifted = Planes({0, 35}, 0.0, 0.1);  // the table reads 0.1 mm high
    Correction c;
    std::string error;
    ASSERT_TRUE(FitCorrection(drifted, table, &c, &error)) << error;
    EXPECT_EQ(c.kind, CorrectionKind::Height);
    DriftFigures f;
    ASSERT_TRUE(MeasureDrift(drifted, CorrectedTable(table, c), 0.01, &f, &error));
    EXPECT_TRUE(f.pass) << f.bias;
}

TEST(Drift, CorrectedModelBelongsToTheCorrectedTable) {
    const coefficientfile::Table table = Table();
    Model model;
    std::string error;
    ASSERT_TRUE(BuildModel(Planes({0, 5, 10, 15, 20, 25, 30, 35}, 0, 0), table, 3, &model, &error))
        << error;
    const auto drifted = Planes({0, 35}, 0.05, 0.0);
    Correction c;
    ASSERT_TRUE(FitCorrection(drifted, table, &c, &error));
    const coefficientfile::Table corrected = CorrectedTable(table, c);
    const Model moved = CorrectedModel(model, corrected, c);
    EXPECT_EQ(Mismatch(moved, corrected), "");
    // The top plane's phase moved with the projector.
    EXPECT_NEAR(moved.planes[7].phase.At(10, 10) - model.planes[7].phase.At(10, 10), 0.05, 0.003);
    Model back;
    ASSERT_TRUE(ParseModel(ModelText(moved), "m.unc", &back, &error)) << error;
}

TEST(DriftHistory, AppendedOwnerOnlyNeverThroughALinkTornLineIgnored) {
    char folder[] = "/tmp/drifthistoryXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/history.txt";
    HistoryEntry e;
    e.date = "2027-01-04T13:05:00Z";
    e.bias = -0.176;
    e.tilt = 0.01;
    e.rms = 0.18;
    e.tolerance = 0.05;
    e.table = "0123abcd";
    std::string error;
    ASSERT_TRUE(AppendHistory(path, e, &error)) << error;
    e.pass = true;
    e.bias = 0.001;
    ASSERT_TRUE(AppendHistory(path, e, &error)) << error;
    struct stat s;
    ASSERT_EQ(stat(path.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    {
        std::ofstream torn(path, std::ios::app);
        torn << "2027-01-05T13:05:00Z 0.3 0.0";  // cut short: no line end
    }
    std::vector<HistoryEntry> entries;
    ASSERT_TRUE(ReadHistory(path, &entries, &error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].pass);
    EXPECT_DOUBLE_EQ(entries[0].bias, -0.176);
    EXPECT_TRUE(entries[1].pass);

    // A planted link is not written through; a FIFO is refused at once.
    const std::string target = std::string(folder) + "/target.txt";
    const std::string link = std::string(folder) + "/link.txt";
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(AppendHistory(link, e, &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep\n");
    const std::string fifo = std::string(folder) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(AppendHistory(fifo, e, &error));
    EXPECT_FALSE(ReadHistory(fifo, &entries, &error));

    std::vector<HistoryEntry> parsed;
    EXPECT_FALSE(ParseHistory("fringecal-drift-history 1\nnot a line\n", "h", &parsed, &error));
    EXPECT_NE(error.find("h:2:"), std::string::npos);
    EXPECT_FALSE(ParseHistory("fringecal-plan 1\n", "h", &parsed, &error));
    EXPECT_NE(error.find("h:1:"), std::string::npos);
    for (const std::string& f : {path, target, link, fifo})
        unlink(f.c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace uncertainty
