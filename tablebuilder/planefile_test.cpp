/*
 * Checks ReadSamples in two ways: against samples written out by hand, and against a reference
 * reader that runs fscanf over the same file. Each test writes text into a temporary directory,
 * reads it back through Read and compares the outcome. The hand-written cases go through both
 * overloads, while the comparisons with the reference use the overload with its own buffer and
 * compare bit patterns. The generated inputs come from generators with fixed seeds, so a failure
 * can be repeated.
 */
#include "planefile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testsupport.h"

using namespace tablebuilder;

namespace {

using planefile::PlaneSample;

// One input text with the samples it must yield; name appears in the trace of a failed check.
struct Case {
    const char* name;
    std::string content;
    std::vector<PlaneSample> expected;
};

// The expected values are float literals, rounded to the nearest float just as the reader must
// round, so exact comparison works even for 1e-3, which no float holds exactly.
const PlaneSample kA{1.0f, 2.0f, 3.5f, 4.25f};
const PlaneSample kB{10.0f, 20.0f, -30.5f, 0.125f};
const PlaneSample kC{0.0f, 0.0f, 1e-3f, 7.0f};

// The samples of the file at path; with text, read through that kept buffer.
std::vector<PlaneSample> Read(const std::string& path, std::string* text = nullptr) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    // A fatal assertion cannot be used in a function that returns a value, so the check only
    // records the failure and the null test below keeps the reader from getting a null file.
    EXPECT_NE(file, nullptr);
    std::vector<PlaneSample> samples;
    if (file != nullptr) {
        const int count = text != nullptr ? planefile::ReadSamples(file, &samples, text)
                                          : planefile::ReadSamples(file, &samples);
        // The reader appends and returns how many it added; the two numbers agree here because the
        // vector starts empty.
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
    // Also through one text buffer kept over all the files, longer and shorter
    // ones in turn: nothing of an earlier text may be read again.
    std::string kept = "9 9 9 9\n9 9 9 9\n9 9 9 9\n9 9 9 9\n9 9 9 9\n9 9 9 9\n";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = dir.File("plane1.txt");
        testsupport::WriteFile(path, test.content);
        // The cast gives both list elements the same type; a bare nullptr beside &kept would leave
        // the loop's list without a deducible type.
        for (std::string* text : {static_cast<std::string*>(nullptr), &kept}) {
            SCOPED_TRACE(text != nullptr ? "kept text buffer" : "own text buffer");
            const std::vector<PlaneSample> samples = Read(path, text);
            // Fatal, because the loop below indexes expected by the positions in samples.
            ASSERT_EQ(samples.size(), test.expected.size());
            for (size_t i = 0; i < samples.size(); ++i) {
                EXPECT_EQ(samples[i].x, test.expected[i].x) << i;
                EXPECT_EQ(samples[i].y, test.expected[i].y) << i;
                EXPECT_EQ(samples[i].phase, test.expected[i].phase) << i;
                EXPECT_EQ(samples[i].height, test.expected[i].height) << i;
            }
        }
    }
}

TEST(PlaneFile, NumbersConvertAsSinglePrecision) {
    testsupport::TempDir dir;
    const std::string path = dir.File("plane1.txt");
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218. Its double is that
    // midpoint, so NearestFloat declines it and from_chars settles the tie to the even
    // significand, 16777216.
    testsupport::WriteFile(path, "0.1 16777217 3.14159265358979 -2.5e-7\n");
    const std::vector<PlaneSample> samples = Read(path);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].x, 0.1f);
    EXPECT_EQ(samples[0].y, 16777216.0f);  // the nearest float
    EXPECT_EQ(samples[0].phase, 3.14159265358979f);
    EXPECT_EQ(samples[0].height, -2.5e-7f);
}

// The rule the reader keeps, read with the formatted scan straight from the
// stream: four numbers a group, the group dropped when the fourth runs up to
// the end of the file, groups with a number that is not finite passed over.
std::vector<PlaneSample> ReadWithStreamScan(const std::string& path) {
    std::vector<PlaneSample> samples;
    std::FILE* file = std::fopen(path.c_str(), "r");
    EXPECT_NE(file, nullptr);
    if (file == nullptr)
        return samples;
    for (;;) {
        PlaneSample s;
        // To find where the fourth number ends, fscanf must look at the character after it. If
        // there is none, the end-of-file flag is set and the group is dropped although all four
        // numbers converted; ScanGroup gets the same result by comparing its position with the
        // text's size.
        if (std::fscanf(file, "%f %f %f %f", &s.x, &s.y, &s.phase, &s.height) != 4 ||
            std::feof(file))
            break;
        if (std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.phase) &&
            std::isfinite(s.height))
            samples.push_back(s);
    }
    std::fclose(file);
    return samples;
}

// Bytes are compared because == would take -0.0 and 0.0 as equal. The struct is four floats with
// no padding, so every byte belongs to a value.
std::string BitsOf(const std::vector<PlaneSample>& samples) {
    std::string bits(samples.size() * sizeof(PlaneSample), '\0');
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!samples.empty())
        std::memcpy(&bits[0], samples.data(), bits.size());
    return bits;
}

TEST(PlaneFile, SameSamplesAsTheStreamScanOnAwkwardFiles) {
    // Many of these push the reader from its plain path to ScanGroup in mid-file. In "5 6 7 8x"
    // the x makes the last token not plain, so the scan reads the group again, takes 8 and stops
    // before the x: the sample is kept, and the next group fails at the x. A leading plus also
    // forces the switch, and 1e39 does so by being out of range, after which the scan yields
    // infinity and the sample is passed over.
    const char* const files[] = {
        "1 2 3.5 4.25\n-1 -2 -3.5 -4.25\n",
        "+1 2 3 4\n5 6 7 8\n",
        "1 2 3 4\n5 +6 7 8\n9 10 11 12\n",
        "1e3 2E-3 3.5e+2 -4.25e-1\n5e0 6 7 8\n",
        "1e 2 3 4\n5 6 7 8\n",
        "1 2 3 4e\n",
        "1 2 3 4e+\n5 6 7 8\n",
        "1. .5 -.5 -0\n0.0 -0.0 00012 1.e2\n",
        "1 2 3 4\r\n5 6 7 8\r\n",
        "1 2 3 4\r\n5 6 7 8",
        "1 2 3 4\n5 6 7 8",
        "1 2 3 4\n5 6 7 8 ",
        "\t 1\v2\f3\r4 \n\n\n5 6\n7\n8\n",
        "1 2 3 4\nx 6 7 8\n9 10 11 12\n",
        "1 2 3 4\n5 6 7 8x\n9 10 11 12\n",
        "1 2 3 4\n5,6 7 8\n",
        "1 2 3 4\n5 6 7 8,\n",
        "1 2 3 nan\n5 6 7 8\n",
        "inf 2 3 4\n5 6 7 8\n-INF 1 2 3\nNaN 1 2 3\n9 10 11 12\n",
        "1 2 3 infinity\n5 6 7 8\n",
        "0x10 2 3 4\n5 6 7 0x1p-3\n9 10 11 12\n",
        "1e39 2 3 4\n5 6 7 8\n",
        "1 2 3 1e-50\n5 6 7 8\n1 2 3 1e-40\n",
        "3.4028235e38 3.4028236e38 1.17549435e-38 1.4e-45\n5 6 7 8\n",
        "0.1 0.2 0.3 0.30000001192092896\n"
        "16777217 16777219 1.00000005960464477539 0.999999970198\n",
        "123456789012345678901234567890 1 2 3\n5 6 7 8\n",
        "1 2 3 4\n# comment\n5 6 7 8\n",
        "1 2 3 4 5 6\n",
        "1 2 3 4\n5 6 7",
        "-",
        "- 1 2 3 4\n",
        "1 2 3 4\n\n",
        "",
    };
    testsupport::TempDir dir;
    int index = 0;
    for (const char* content : files) {
        SCOPED_TRACE("file " + std::to_string(index++) + ": " + content);
        const std::string path = dir.File("plane1.txt");
        testsupport::WriteFile(path, content);
        EXPECT_EQ(BitsOf(Read(path)), BitsOf(ReadWithStreamScan(path)));
    }
    // A NUL inside the text, which ends a number as any other character does.
    const std::string path = dir.File("plane2.txt");
    // The length is passed explicitly because a string built from the bare literal would end at
    // the NUL, after 15 characters.
    testsupport::WriteFile(path, std::string("1 2 3 4\n5 6 7 8\0 9 10 11 12\n", 29));
    EXPECT_EQ(BitsOf(Read(path)), BitsOf(ReadWithStreamScan(path)));
    // The NUL follows the 8, so the second group does not touch the end of the file and is kept;
    // the third group starts at the NUL, which is neither whitespace nor a number, and reading
    // ends.
    EXPECT_EQ(Read(path).size(), 2u);
}

TEST(PlaneFile, SameSamplesAsTheStreamScanOnManyDigits) {
    // Decimals of every length near the single-precision rounding boundaries.
    std::mt19937 random(7);
    std::string content;
    for (int i = 0; i < 4000; i++) {
        const float base = std::uniform_real_distribution<float>(-3000.0f, 3000.0f)(random);
        // Half the gap to the next float, shifted by at most three billionths of that gap; a shift
        // of 0 aims at the midpoint itself.
        const double near = static_cast<double>(base) +
                            static_cast<double>(std::nextafter(base, 1e30f) - base) *
                                (0.5 + 1e-9 * std::uniform_int_distribution<int>(-3, 3)(random));
        char number[64];
        // Precision cycles from 6 to 19 significant digits, so the numbers fall on both sides of
        // the 15 digits PlainDecimal can keep.
        std::snprintf(number, sizeof number, "%.*g", 6 + i % 14, near);
        content += number;
        // The last index, 3999, leaves remainder 3 and so writes a line break; without a character
        // after it the final group would be dropped and 999 samples would remain.
        content += i % 4 == 3 ? "\n" : (i % 7 == 0 ? "\t" : " ");
    }
    testsupport::TempDir dir;
    const std::string path = dir.File("plane1.txt");
    testsupport::WriteFile(path, content);
    const std::vector<PlaneSample> samples = Read(path);
    EXPECT_EQ(samples.size(), 1000u);
    EXPECT_EQ(BitsOf(samples), BitsOf(ReadWithStreamScan(path)));
}

// Short decimals next to the midpoints between neighbouring floats, of every
// magnitude, and next to the ends of the float range: the double nearest to
// such a decimal can be the midpoint itself although the decimal is not.
TEST(PlaneFile, SameSamplesAsTheStreamScanNextToFloatMidpoints) {
    std::mt19937 random(16);
    std::string content;
    int numbers = 0;
    for (int i = 0; i < 3000; i++) {
        // The exponents keep the base a normal float below 2^127, so its neighbour is finite too.
        const float base = std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(random),
                                      std::uniform_int_distribution<int>(-125, 126)(random));
        // A midpoint needs one significand bit more than a float, so the double holds it exactly.
        // For a base above 1e38 the neighbour taken is the one below, which gives a midpoint just
        // as well.
        const double midpoint =
            static_cast<double>(base) +
            (static_cast<double>(std::nextafter(base, 1e38f)) - static_cast<double>(base)) / 2.0;
        for (int digits = 12; digits <= 16; digits++) {
            char number[64];
            // %g counts significant digits and %e counts digits after the point, so even i gives
            // 11 to 15 significant digits and odd i gives 13 to 17.
            std::snprintf(number, sizeof number, i % 2 == 0 ? "%.*g" : "%.*e", digits - 1 + i % 2,
                          i % 3 == 0 ? -midpoint : midpoint);
            content += number;
            content += ++numbers % 4 == 0 ? "\n" : " ";
        }
    }
    // The 15000 numbers before this fill whole groups, so each line here is one sample. The last
    // two lines straddle the limits of the direct conversion: 1e22 is the largest power in its
    // table, and 15 digits fit where 16 do not. Leading zeros use up none of those digits.
    content += "3.40282346e38 3.40282347e38 3.4028235e38 3.4028236e38\n"
               "1.17549435e-38 1.1754944e-38 1.1754942e-38 1.17549430e-38\n"
               "1e22 1e23 1e-22 1e-23\n123456789012345 1234567890123456 0.000000000000000000001 "
               "000000000000000000000001.5\n";
    testsupport::TempDir dir;
    const std::string path = dir.File("plane1.txt");
    testsupport::WriteFile(path, content);
    const std::vector<PlaneSample> samples = Read(path);
    const std::vector<PlaneSample> scanned = ReadWithStreamScan(path);
    // 15000 / 4 gives 3750 samples, and three of the four lines added at the end survive, 3753 in
    // all.
    EXPECT_EQ(samples.size(), numbers / 4 + 3u);  // 3.4028236e38 is out of range: inf
    ASSERT_EQ(samples.size(), scanned.size());
    // Counting the differing samples keeps a failure message short, where comparing the BitsOf
    // strings would print thousands of raw bytes.
    int differ = 0;
    for (std::size_t i = 0; i < samples.size(); i++)
        differ += std::memcmp(&samples[i], &scanned[i], sizeof(PlaneSample)) != 0;
    EXPECT_EQ(differ, 0) << "samples differ from the stream scan's";
}

}  // namespace
