/*
 * Checks the coefficient file at byte level, both through the header codec and through
 * CHeightCalibration::SaveCoefficients. Most tests build synthetic surfaces whose fit is known in
 * advance, calculate the matrices, save them into a temporary folder and compare the bytes read
 * back with a header assembled here by hand. Failures show up as entries in the captured event
 * log, since SaveCoefficients returns nothing. No calibration here is given a coefficient file
 * beforehand, so the saves run without a draft.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coefficientfile.h"
#include "eventlog.h"
#include "heightcalibration.h"
#include "logcapture.h"
#include "polynomialsurface.h"
#include "testsupport.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace tablebuilder;

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

using logcapture::Entry;
// A reference to the capture's own list, so clearing it here empties what later entries are added
// to.
std::vector<Entry>& logged = logcapture::Entries();

// Starts the log capture before each test and empties the process-wide callback slot afterwards,
// so that entries of later tests do not reach the capture.
class CoefficientFileTest : public ::testing::Test {
  protected:
    void SetUp() override { logcapture::Start(); }
    void TearDown() override { SetLogCallback(nullptr); }

    // The Error entries that SaveCoefficients raised.
    std::vector<Entry> SaveErrors() const {
        // Selects by source alone; a test that cares about the level checks it itself.
        std::vector<Entry> errors;
        for (const Entry& e : logged) {
            if (e.source == "CHeightCalibration::SaveCoefficients")
                errors.push_back(e);
        }
        return errors;
    }
};

std::int32_t Int32At(const std::string& bytes, size_t offset) {
    // Read as unsigned char, because a plain char of 0x80 or more may be negative and would spread
    // its sign over the higher bytes. The bytes 80 02 00 00 give 0x80 + 0x200 = 640.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

float FloatAt(const std::string& bytes, size_t offset) {
    const std::int32_t bits = Int32At(bytes, offset);
    float value;
    // Copies the bit pattern; a cast from the integer would convert its value instead.
    std::memcpy(&value, &bits, 4);
    return value;
}

std::string HeaderBytes(int count, int width, int height) {
    // The explicit length keeps the padding byte; without it the string would end at the zero,
    // after three letters.
    std::string bytes("COF\0", 4);
    // Version, matrix count, width, height and element size, lowest byte first: 480 (0x1E0)
    // becomes E0 01 00 00. Built without EncodeHeader, so an error there cannot hide in the
    // expected bytes.
    for (std::int32_t v : {1, count, width, height, 4}) {
        for (int i = 0; i < 4; ++i) {
            bytes += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
        }
    }
    return bytes;
}

// A surface holding the constant value (a fitted single term).
std::unique_ptr<PolynomialSurface> ConstantSurface(float value) {
    auto surface = std::make_unique<PolynomialSurface>();
    surface->AddPoint(SurfacePoint{1.0f, 1.0f, value});
    double error = 0.0;
    surface->Fit(1, error);
    return surface;
}

// A surface equal to base + x + 1000 y (fitted exactly with three terms).
std::unique_ptr<PolynomialSurface> RampSurface(float base) {
    auto surface = std::make_unique<PolynomialSurface>();
    // The four corners of an 8 x 4 rectangle, one more point than the three terms need.
    for (float x : {0.0f, 8.0f}) {
        for (float y : {0.0f, 4.0f}) {
            surface->AddPoint(SurfacePoint{x, y, base + x + 1000.0f * y});
        }
    }
    double error = 0.0;
    surface->Fit(3, error);
    return surface;
}

// A calculated calibration of order coefficients over width x height.  Plane k
// (from 0) has the phase 10 (k + 1) and the height k + x + 1000 y, so with order
// 1 matrix 0 holds the mean height, and with order 2 the heights are
// c + 1000 r - 1 + 0.1 phase at pixel (c, r).
void Calculated(CHeightCalibration& calibration, int order, int width, int height) {
    // As many pairs as the order, the fewest that CalculateCoefficientMatrices accepts; with fewer
    // it logs an error and makes no matrices.
    for (int k = 0; k < order; ++k) {
        calibration.AddSurfacePair(
            SurfacePair{ConstantSurface(10.0f * (k + 1)), RampSurface(static_cast<float>(k))});
    }
    calibration.order = order;
    double a, b, c;
    calibration.CalculateCoefficientMatrices(width, height, &a, &b, &c);
}

// The directory iterator gives no particular order, so compare whole lists only for a folder of at
// most one entry.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(CoefficientFileFormat, HeaderIsLittleEndianWithAZeroPaddingByte) {
    coefficientfile::Header header;
    header.matrixCount = 3;
    header.width = 640;
    header.height = 480;
    unsigned char bytes[coefficientfile::kHeaderSize];
    coefficientfile::EncodeHeader(header, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), sizeof bytes), HeaderBytes(3, 640, 480));

    coefficientfile::Header back;
    std::uint64_t content = 0;
    std::string error;
    ASSERT_TRUE(coefficientfile::DecodeHeader(bytes, &back, &content, &error)) << error;
    // 24 + 3686400 = 3686424 bytes.
    EXPECT_EQ(content, 24u + 4u * 3 * 640 * 480);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.matrixCount, 3);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 480);
    EXPECT_EQ(back.elementSize, 4);
    // Spoils the second magic letter, leaving every other field valid, so the refusal can only
    // come from the magic check.
    bytes[1] = 'X';
    EXPECT_FALSE(coefficientfile::DecodeHeader(bytes, &back, &content, &error));
}

TEST_F(CoefficientFileTest, ACalibrationWithoutMatricesGivesTheHeaderOnly) {
    TempDir dir;
    {
        CHeightCalibration never;
        never.SaveCoefficients(dir.File("never.cof").c_str());
    }
    {
        CHeightCalibration noSurfaces;
        noSurfaces.order = 3;
        double a = 0, b = 0, c = 0;
        // Returns at the missing surfaces before it stores the size, so the header below holds 0 x
        // 0 and not 640 x 480.
        noSurfaces.CalculateCoefficientMatrices(640, 480, &a, &b, &c);
        noSurfaces.SaveCoefficients(dir.File("empty.cof").c_str());
    }
    EXPECT_EQ(ReadFile(dir.File("never.cof")), HeaderBytes(0, 0, 0));
    EXPECT_EQ(ReadFile(dir.File("empty.cof")), HeaderBytes(0, 0, 0));
    // The calculation without surfaces did log an error, but under the source CHeightCalibration,
    // which SaveErrors does not select.
    EXPECT_TRUE(SaveErrors().empty());
}

TEST_F(CoefficientFileTest, MatricesFollowTheHeaderRowMajorInOrder) {
    TempDir dir;
    CHeightCalibration calibration;
    // Unequal sides, so that swapped rows and columns would be noticed.
    const int width = 9;
    const int height = 5;
    Calculated(calibration, 2, width, height);
    const std::string path = dir.File("table.cof");
    calibration.SaveCoefficients(path.c_str());

    const std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 24u + 4u * 2 * width * height);
    EXPECT_EQ(bytes.substr(0, 24), HeaderBytes(2, width, height));
    for (int k = 0; k < 2; ++k) {
        const float* matrix = calibration.CoefficientMatrices()[static_cast<size_t>(k)];
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                const size_t offset = 24 + 4 * (static_cast<size_t>(k) * width * height +
                                                static_cast<size_t>(r) * width + c);
                ASSERT_EQ(FloatAt(bytes, offset), matrix[r * width + c]);
            }
        }
    }
    // At (7, 3): 7 + 3000 - 1 in matrix 0, and 0.1 in matrix 1.
    EXPECT_NEAR(FloatAt(bytes, 24 + 4 * (3 * width + 7)), 3006.0f, 0.05f);
    // The planes have heights 3007 and 3008 at phases 10 and 20 here: slope 0.1, constant 3007 - 1
    // = 3006. The value is element 45 + 27 + 7 = 79, at offset 340.
    EXPECT_NEAR(FloatAt(bytes, 24 + 4 * (width * height + 3 * width + 7)), 0.1f, 1e-5f);

#if !defined(_WIN32)
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Octal 0600 is kFileMode (0x180).
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"table.cof"});
}

TEST_F(CoefficientFileTest, AFullSizeTableOfOrderThree) {
    TempDir dir;
    CHeightCalibration calibration;
    Calculated(calibration, 3, 640, 480);
    const std::string path = dir.File("surfaces.cof");
    calibration.SaveCoefficients(path.c_str());
    const std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 24u + 3u * 307200u * 4u);
    EXPECT_EQ(bytes.substr(0, 24), HeaderBytes(3, 640, 480));
}

TEST_F(CoefficientFileTest, AShorterFileReplacesALongerOneWhole) {
    TempDir dir;
    const std::string path = dir.File("old.cof");
    // Far longer than the 72 bytes saved over it; a write in place without truncation would leave
    // the old tail behind.
    WriteFile(path, std::string(100000, '\x7f'));
    CHeightCalibration calibration;
    Calculated(calibration, 1, 4, 3);
    calibration.SaveCoefficients(path.c_str());
    const std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 24u + 48u);
    EXPECT_EQ(bytes.substr(0, 24), HeaderBytes(1, 4, 3));
    EXPECT_TRUE(SaveErrors().empty());
}

TEST_F(CoefficientFileTest, AFileThatCannotBeWrittenIsReportedAndLeavesNothing) {
    TempDir dir;
    WriteFile(dir.File("plain"), "a file, not a folder");
    std::filesystem::create_directory(dir.File("folder.cof"));
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"missing folder", dir.File("missing/surfaces.cof")},
        {"a file as folder", dir.File("plain/surfaces.cof")},
        {"a folder as target", dir.File("folder.cof")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Drops the entries of the previous case, so that exactly one save error can be expected
        // in each.
        logged.clear();
        CHeightCalibration calibration;
        Calculated(calibration, 1, 4, 3);
        calibration.SaveCoefficients(test.path.c_str());
        const std::vector<Entry> errors = SaveErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, Error);
        EXPECT_EQ(errors[0].message, "Error while writing to cof_file " + test.path);
    }
    // A save does not create the folders missing from its path.
    EXPECT_FALSE(FileExists(dir.File("missing")));
    EXPECT_EQ(ReadFile(dir.File("plain")), "a file, not a folder");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder.cof")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("folder.cof")));
    EXPECT_EQ(Names(dir.Path()).size(), 2u);  // plain and folder.cof: no leftovers
}

#if !defined(_WIN32)
// Saves the 100 x 100 table of one matrix (40 024 bytes) to path in a child
// process whose files may grow to limit bytes only.  The exit code is the
// number of Error entries (plus 50 when one of them is not the save's own),
// 100 when the child could not be set up.
int SaveInChild(const std::string& path, long limit) {
    // The size limit applies to a whole process, so it is set in a child. The child's log is a
    // separate copy, which is why the result comes back as the exit code.
    const pid_t pid = fork();
    if (pid == 0) {
        // The child starts with the entries the parent had captured before the fork.
        logged.clear();
        CHeightCalibration calibration;
        Calculated(calibration, 1, 100, 100);
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        struct rlimit rl;
        // Lowers the soft and the hard limit together.
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
            _exit(100);
        }
        calibration.SaveCoefficients(path.c_str());
        int errors = 0;
        for (const Entry& e : logged) {
            if (e.level == Error) {
                errors += e.message == "Error while writing to cof_file " + path ? 1 : 51;
            }
        }
        // Leaves without static destructors or exit handlers, which belong to the parent's test
        // run.
        _exit(errors);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal counts as 100 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The save replaces the table whole (platform/replacefile's tests hold the
// cases of modes, links and owners): a failed write is the one Error entry,
// and the earlier table stays as it was.
TEST_F(CoefficientFileTest, AFailedWriteIsTheOneErrorAndKeepsTheEarlierTable) {
    TempDir dir;
    const std::string path = dir.File("t.cof");
    CHeightCalibration earlier;
    Calculated(earlier, 1, 4, 3);
    earlier.SaveCoefficients(path.c_str());
    const std::string table = ReadFile(path);
    ASSERT_EQ(table.size(), 24u + 48u);

    // 30000 bytes is less than the 40024 of the table, so the write fails part of the way.
    EXPECT_EQ(SaveInChild(path, 30000), 1);
    EXPECT_TRUE(ReadFile(path) == table);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"t.cof"});
    // With room for 1048576 bytes the same save succeeds, which shows that the limit caused the
    // failure above.
    EXPECT_EQ(SaveInChild(path, 1 << 20), 0);
    EXPECT_EQ(ReadFile(path).size(), 40024u);
}
#endif

}  // namespace
