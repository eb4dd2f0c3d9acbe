#include "planeprefetch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// Runs the test body in a fresh folder, as the entry reads plane files from the
// current one.
class PlanePrefetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder.Path());
    }
    void TearDown() override { std::filesystem::current_path(previous); }

    // plane<k>.txt with k samples whose numbers encode k and the sample index.
    void WritePlane(int k) {
        std::string text;
        for (int i = 0; i < k; ++i) {
            text +=
                std::to_string(k) + " " + std::to_string(i) + " 0." + std::to_string(k) + " 1.5\n";
        }
        testsupport::WriteFile(folder.File("plane" + std::to_string(k) + ".txt"), text);
    }

    std::vector<planefile::PlaneSample> Direct(int k) {
        std::vector<planefile::PlaneSample> samples;
        std::FILE* file = std::fopen(("plane" + std::to_string(k) + ".txt").c_str(), "r");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            planefile::ReadSamples(file, &samples);
            std::fclose(file);
        }
        return samples;
    }

    testsupport::TempDir folder;
    std::filesystem::path previous;
};

TEST_F(PlanePrefetchTest, GivesEachPlaneAsTheReaderDoesForAnyThreadCount) {
    const int planes = 12;
    for (int k = 1; k <= planes; ++k)
        WritePlane(k);
    for (int threads : {1, 2, 5, 64}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        PlanePrefetch prefetch(planes, threads);
        for (int k = 1; k <= planes; ++k) {
            std::vector<planefile::PlaneSample> samples;
            ASSERT_TRUE(prefetch.Take(k, &samples));
            const std::vector<planefile::PlaneSample> expected = Direct(k);
            ASSERT_EQ(samples.size(), expected.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                EXPECT_EQ(samples[i].x, expected[i].x);
                EXPECT_EQ(samples[i].y, expected[i].y);
                EXPECT_EQ(samples[i].phase, expected[i].phase);
                EXPECT_EQ(samples[i].height, expected[i].height);
            }
        }
    }
}

TEST_F(PlanePrefetchTest, AMissingPlaneIsReportedAndTheRestMayBeAbandoned) {
    WritePlane(1);
    WritePlane(2);
    WritePlane(4);  // plane3.txt is missing
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        PlanePrefetch prefetch(4, threads);
        std::vector<planefile::PlaneSample> samples;
        EXPECT_TRUE(prefetch.Take(1, &samples));
        EXPECT_EQ(samples.size(), 1u);
        EXPECT_TRUE(prefetch.Take(2, &samples));
        EXPECT_EQ(samples.size(), 2u);
        EXPECT_FALSE(prefetch.Take(3, &samples));
        EXPECT_TRUE(samples.empty());
        // The entry stops here; the destructor waits for readers still busy.
    }
}

TEST_F(PlanePrefetchTest, AHugeCountReadsOnlyAFewPlanesAhead) {
    // A count that nobody could hold slots for: the readers stay a few planes
    // ahead of the caller, who stops at the first missing file.
    WritePlane(1);
    for (int threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        PlanePrefetch prefetch(2147483647, threads);
        std::vector<planefile::PlaneSample> samples;
        EXPECT_TRUE(prefetch.Take(1, &samples));
        EXPECT_EQ(samples.size(), 1u);
        EXPECT_FALSE(prefetch.Take(2, &samples));
    }
}

}  // namespace
