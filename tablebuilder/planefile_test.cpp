#include "planefile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using planefile::PlaneSample;

struct Case {
    const char* name;
    std::string content;
    std::vector<PlaneSample> expected;
};

const PlaneSample kA{1.0f, 2.0f, 3.5f, 4.25f};
const PlaneSample kB{10.0f, 20.0f, -30.5f, 0.125f};
const PlaneSample kC{0.0f, 0.0f, 1e-3f, 7.0f};

std::vector<PlaneSample> Read(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    EXPECT_NE(file, nullptr);
    std::vector<PlaneSample> samples;
    if (file != nullptr) {
        const int count = planefile::ReadSamples(file, &samples);
        EXPECT_EQ(count, static_cast<int>(samples.size()));
        std::fclose(file);
    }
    return samples;
}

TEST(PlaneFile, ReadsSamplesUntilTheStopRule) {
    const Case cases[] = {
        {"one sample a line", "1 2 3.5 4.25\n10 20 -30.5 0.125\n0 0 1e-3 7\n", {kA, kB, kC}},
        {"last line without a line break is dropped", "1 2 3.5 4.25\n10 20 -30.5 0.125", {kA}},
        {"a trailing blank keeps the last sample", "1 2 3.5 4.25\n10 20 -30.5 0.125 ", {kA, kB}},
        {"CRLF line ends", "1 2 3.5 4.25\r\n10 20 -30.5 0.125\r\n", {kA, kB}},
        {"CR line ends", "1 2 3.5 4.25\r10 20 -30.5 0.125\r", {kA, kB}},
        {"numbers spread over lines", "1\n2\n3.5 4.25 10\n\n20 -30.5\t0.125\n", {kA, kB}},
        {"all on one line", "1 2 3.5 4.25 10 20 -30.5 0.125 0 0 1e-3 7\n", {kA, kB, kC}},
        {"blank lines and leading blanks",
         "\n\n   1 2 3.5 4.25\n\n\t10 20 -30.5 0.125\n\n",
         {kA, kB}},
        {"a non-numeric token ends the file", "1 2 3.5 4.25\n10 20 x 0.125\n0 0 1e-3 7\n", {kA}},
        {"a comment ends the file", "# x y phase z\n1 2 3.5 4.25\n", {}},
        {"an incomplete last group is dropped", "1 2 3.5 4.25\n10 20 -30.5\n", {kA}},
        {"an empty file", "", {}},
        {"only whitespace", " \n\n\t\n", {}},
        {"a lone number", "5\n", {}},
    };
    testsupport::TempDir dir;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = dir.File("plane1.txt");
        testsupport::WriteFile(path, test.content);
        const std::vector<PlaneSample> samples = Read(path);
        ASSERT_EQ(samples.size(), test.expected.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i].x, test.expected[i].x) << i;
            EXPECT_EQ(samples[i].y, test.expected[i].y) << i;
            EXPECT_EQ(samples[i].phase, test.expected[i].phase) << i;
            EXPECT_EQ(samples[i].height, test.expected[i].height) << i;
        }
    }
}

TEST(PlaneFile, NumbersConvertAsSinglePrecision) {
    testsupport::TempDir dir;
    const std::string path = dir.File("plane1.txt");
    testsupport::WriteFile(path, "0.1 16777217 3.14159265358979 -2.5e-7\n");
    const std::vector<PlaneSample> samples = Read(path);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].x, 0.1f);
    EXPECT_EQ(samples[0].y, 16777216.0f);  // the nearest float
    EXPECT_EQ(samples[0].phase, 3.14159265358979f);
    EXPECT_EQ(samples[0].height, -2.5e-7f);
}

}  // namespace
