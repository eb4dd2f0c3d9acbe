// The robust screen of a plane's samples on simulated planes with injected
// faults, the plane-file reader that numbers lines, and the table-size check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "planefaults.h"
#include "screening.h"
#include "testsupport.h"

namespace {

using planefaults::Fault;
using screening::Kind;

// Counts for one class of injected sample: how many there were, and how many of those the screen
// named. For the unfaulted samples the second number is the false alarms.
struct Tally {
    std::size_t faults = 0, named = 0;
};

TEST(Screening, NamesInjectedFaultsAndLeavesTheRestAlone) {
    // Several seeds (among them those whose patch lies where a first fit of
    // many terms bends towards it); on each, one plane holds a 2 pi patch of
    // 1 % of all samples, another a shadowed patch of as many, and spikes of
    // 0.5-3 rad are spread over all planes.
    for (std::uint64_t seed : {3u, 11u, 17u, 25u, 30u, 35u}) {
        planefaults::Planes planes = planefaults::SimulatedPlanes(8, 16, 0.01, seed);
        // With 1200 samples a plane, 1 % of all 9600 is 96. Gathered on one plane, that is 8 % of
        // its samples, well under the 20 % off the surface at which ScreenPlane refuses a plane.
        const auto injected = planefaults::Inject(&planes, 0.01, seed * 7 + 1);
        Tally fringe, shadow, spike, clean;
        std::size_t wrongCycles = 0;
        for (std::size_t k = 0; k < planes.size(); ++k) {
            // Default options ask for 21 terms, so the screen fits 6, 10, 15 and then 21 terms,
            // each stage starting from the classification before it.
            const screening::PlaneScreen s = screening::ScreenPlane(planes[k], {});
            ASSERT_TRUE(s.fitted) << s.reason;
            EXPECT_EQ(s.kept + s.repaired + s.dropped, planes[k].size());
            for (std::size_t i = 0; i < planes[k].size(); ++i) {
                const planefaults::Injected& f = injected[k][i];
                const bool named = s.kinds[i] != Kind::Kept;
                switch (f.fault) {
                    case Fault::FringeOrder:
                        ++fringe.faults;
                        fringe.named += s.kinds[i] == Kind::FringeOrder;
                        // The sign of the cycles follows the residual: an offset of +2 pi gives
                        // nearbyint(6.28 / 6.28) = 1, and -2 pi gives -1.
                        wrongCycles += s.kinds[i] == Kind::FringeOrder &&
                                       s.cycles[i] != (f.offset > 0 ? 1 : -1);
                        break;
                    case Fault::Shadow:
                        ++shadow.faults;
                        // Either kind counts here. A shadowed phase that happens to fall within
                        // the tolerance of a non-zero multiple of 2 pi is classed as a
                        // fringe-order fault, not an outlier.
                        shadow.named += named;
                        break;
                    case Fault::Spike:
                        // Smaller spikes enter no tally, not even the clean one. Those counted
                        // must be outliers: even 3 rad is 0.48 of a fringe, which rounds to zero
                        // cycles and so cannot pass for a fringe-order fault.
                        if (std::fabs(f.offset) > 1.0) {
                            ++spike.faults;
                            spike.named += s.kinds[i] == Kind::Outlier;
                        }
                        break;
                    case Fault::None:
                        ++clean.faults;
                        clean.named += named;
                        break;
                }
            }
        }
        // Without this, a run that injected no fringe faults would satisfy the 95 % bound as 0 >=
        // 0.
        ASSERT_GT(fringe.faults, 0u);
        EXPECT_GE(fringe.named, 0.95 * fringe.faults) << "seed " << seed;
        EXPECT_EQ(wrongCycles, 0u);
        EXPECT_GE(shadow.named, 0.95 * shadow.faults) << "seed " << seed;
        EXPECT_GE(spike.named, 0.90 * spike.faults) << "seed " << seed;
        EXPECT_LE(clean.named, 0.001 * clean.faults) << "seed " << seed;
    }
}

TEST(Screening, FaultFreePlanesAreLeftAsTheyAre) {
    const planefaults::Planes planes = planefaults::SimulatedPlanes(8, 16, 0.01, 5);
    std::size_t changed = 0, total = 0;
    for (const auto& plane : planes) {
        const screening::PlaneScreen s = screening::ScreenPlane(plane, {});
        ASSERT_TRUE(s.fitted);
        changed += s.repaired + s.dropped;
        total += plane.size();
        // The scale is the noise: 0.01 rad, within what 1200 samples tell.
        EXPECT_NEAR(s.scale, 0.01, 0.0015);
        // rms is the root of the mean of the squares the sum holds.
        EXPECT_NEAR(s.rms, std::sqrt(s.sumsq / plane.size()), 1e-12);
        // ScreenPlane divides by the samples kept and repaired, so the match above to 1e-12 needs
        // a plane with none dropped: one in 1200 would move an rms of 0.01 by about 4e-6.
        EXPECT_NEAR(s.rms, 0.01, 0.0015);
    }
    // Integer division: 9600 samples allow at most 9 false alarms over all planes together.
    EXPECT_LE(changed, total / 1000);
}

TEST(Screening, CleanedRepairsFringeOrderFaultsAndDropsOutliers) {
    // Without noise the scale may fall to its floor of 1e-3 rad, which still leaves a tolerance of
    // at least 5 * 0.001 = 0.005 rad.
    planefaults::Planes planes = planefaults::SimulatedPlanes(1, 16, 0.0, 1);
    std::vector<planefaults::Sample> plane = planes[0];
    const std::vector<planefaults::Sample> truth = plane;
    plane[10].phase += static_cast<float>(4 * M_PI);  // two fringes
    plane[20].phase -= static_cast<float>(2 * M_PI);
    // 1.5 / 6.28 = 0.24 rounds to zero cycles, so there is no multiple to take off and the sample
    // can only be dropped.
    plane[30].phase += 1.5f;
    const screening::PlaneScreen s = screening::ScreenPlane(plane, {});
    ASSERT_TRUE(s.fitted);
    EXPECT_EQ(s.kinds[10], Kind::FringeOrder);
    EXPECT_EQ(s.cycles[10], 2);
    EXPECT_EQ(s.kinds[20], Kind::FringeOrder);
    EXPECT_EQ(s.cycles[20], -1);
    EXPECT_EQ(s.kinds[30], Kind::Outlier);
    // The residual shows the spike at nearly full height because the last fit leaves the sample
    // out; had it taken part, it would have pulled the surface towards itself.
    EXPECT_NEAR(s.residuals[30], 1.5, 0.01);
    EXPECT_EQ(s.repaired, 2u);
    EXPECT_EQ(s.dropped, 1u);
    const std::vector<planefaults::Sample> cleaned = screening::Cleaned(plane, s);
    ASSERT_EQ(cleaned.size(), plane.size() - 1);
    // Samples before the dropped one keep their index, so 10 and 20 compare directly with the
    // truth. The margin leaves room for rounding when 2 pi multiples are added to and taken off a
    // float phase.
    EXPECT_NEAR(cleaned[10].phase, truth[10].phase, 1e-4);
    EXPECT_NEAR(cleaned[20].phase, truth[20].phase, 1e-4);
    EXPECT_EQ(cleaned[30].x, truth[31].x);  // sample 30 is gone, the order kept
}

TEST(Screening, RefusesPlanesWithFewerSamplesThanTerms) {
    const planefaults::Planes planes = planefaults::SimulatedPlanes(1, 160, 0.01, 1);
    ASSERT_EQ(planes[0].size(), 12u);
    screening::Options options;
    options.terms = 15;
    const screening::PlaneScreen s = screening::ScreenPlane(planes[0], options);
    EXPECT_FALSE(s.fitted);
    EXPECT_EQ(s.reason, "12 samples for a surface of 15 terms");
    // No samples at all meet the same count check, before any fit or division by the sample count.
    const screening::PlaneScreen none = screening::ScreenPlane({}, options);
    EXPECT_FALSE(none.fitted);
}

TEST(Screening, RefusesASurfaceTooStiffToDescribeThePlane) {
    // Three terms (a tilted plane) miss the fringes' bending by far more than
    // the noise: every sample would look faulty.
    const planefaults::Planes planes = planefaults::SimulatedPlanes(1, 16, 0.01, 1);
    screening::Options options;
    // Below 6 terms there are no stiffer stages, so this one surface decides alone. It is refused
    // once the tolerance reaches a quarter fringe, 1.57 rad, which at clip 5 is a scale of 0.31
    // rad.
    options.terms = 3;
    const screening::PlaneScreen s = screening::ScreenPlane(planes[0], options);
    EXPECT_FALSE(s.fitted);
    EXPECT_NE(s.reason.find("a surface of 3 terms misses the plane"), std::string::npos)
        << s.reason;
    // Half the plane off by a fringe: not a fault to repair but a plane to
    // record again.
    std::vector<planefaults::Sample> half = planes[0];
    for (std::size_t i = 0; i < half.size() / 2; ++i)
        half[i].phase += static_cast<float>(2 * M_PI);
    // Only the refusal is checked, not its reason, since that depends on where the surface settles
    // between the two halves.
    const screening::PlaneScreen h = screening::ScreenPlane(half, {});
    EXPECT_FALSE(h.fitted);
}

TEST(ScreeningRead, NumbersEachSampleByTheLineItBeginsOn) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::size_t> lines;
        std::size_t stopLine;
        const char* stopToken;
    };
    // A stop is told by its whole token: strtof takes the 1 of "1,2,3,4" but not the comma, so all
    // of it is reported. A last number touching the end of the text stops with an empty token and
    // its sample is not kept. "nan" does parse as a number, so its sample is skipped without a
    // stop.
    const Case cases[] = {
        {"one a line", "1 2 3 4\n5 6 7 8\n", {1, 2}, 0, ""},
        {"blank lines and a sample over two lines",
         "\n1 2 3 4\n\n5 6\n7 8\n9 9 9 9\n",
         {2, 4, 6},
         0,
         ""},
        {"a header line", "x y phase z\n1 2 3 4\n", {}, 1, "x"},
        {"commas", "1,2,3,4\n5,6,7,8\n", {}, 1, "1,2,3,4"},
        {"a comment after the samples", "1 2 3 4\n# end\n", {1}, 2, "#"},
        {"no line break at the end", "1 2 3 4\n5 6 7 8", {1}, 2, ""},
        {"an empty file", "", {}, 0, ""},
        {"a sample that is not finite is passed over", "1 2 nan 4\n5 6 7 8\n", {2}, 0, ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir.File("plane.txt");
        testsupport::WriteFile(path, c.text);
        screening::NumberedPlane plane;
        std::string error;
        // Stopping early, or finding no samples, is still a successful read; the stop fields tell
        // the difference.
        ASSERT_TRUE(screening::ReadNumberedPlane(path, &plane, &error)) << c.name << ": " << error;
        // Non-zero lines also show that both readings took the same samples from the text, because
        // ReadNumberedPlane sets every line to 0 when they differ.
        EXPECT_EQ(plane.lines, c.lines) << c.name;
        EXPECT_EQ(plane.samples.size(), c.lines.size()) << c.name;
        EXPECT_EQ(plane.stopLine, c.stopLine) << c.name;
        EXPECT_EQ(plane.stopToken, c.stopToken) << c.name;
    }
}

TEST(ScreeningRead, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
    testsupport::TempDir dir;
    screening::NumberedPlane plane;
    std::string error;
    EXPECT_FALSE(screening::ReadNumberedPlane(dir.Path(), &plane, &error));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    const std::string fifo = dir.File("pipe");
    // Nothing ever writes to this pipe, so a blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(screening::ReadNumberedPlane(fifo, &plane, &error));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(screening::ReadNumberedPlane(dir.File("missing.txt"), &plane, &error));
    // Only the start is compared, as the message goes on with the path and the system's own error
    // text.
    EXPECT_EQ(error.rfind("Error opening file: ", 0), 0u) << error;
}

TEST(ScreeningTable, TellsTablesOfAnotherSizeThanTheSamples) {
    const planefaults::Planes planes = planefaults::SimulatedPlanes(2, 16, 0.0, 1);
    const std::vector<const std::vector<planefaults::Sample>*> all = {&planes[0], &planes[1]};
    struct Case {
        int width, height;
        const char* reason;  // part of it; null: fits
    };
    // The samples span columns 0-624 and rows 0-464. At 480x640, 10 of the 40 sample columns lie
    // outside, a quarter of the samples. At 1280x960 the box covers 625 * 465 / 1228800 = 24 %. At
    // 0x0 every sample is outside, so the check returns before dividing by the table's area.
    const Case cases[] = {
        {640, 480, nullptr},
        {625, 465, nullptr},  // up to the last samples
        {480, 640, "lie outside the 480x640 table"},
        {100, 100, "lie outside the 100x100 table"},
        {1280, 960, "cover only 24 % of the 1280x960 table"},
        {0, 0, "lie outside the 0x0 table"},
    };
    for (const Case& c : cases) {
        const std::string reason = screening::TableMismatch(all, c.width, c.height);
        if (c.reason == nullptr) {
            EXPECT_EQ(reason, "") << c.width << "x" << c.height;
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
    // A few samples beyond the edge (below 1 %) are let through.
    std::vector<planefaults::Sample> few = planes[0];
    // One of 1200 is 0.08 %. It stretches the bounding box to column 700, but the box is clamped
    // to the table before its cover is taken.
    few[0].x = 700;
    EXPECT_EQ(screening::TableMismatch({&few}, 640, 480), "");
}

}  // namespace
