#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "coefficientfile.h"
#include "eventlog.h"
#include "heightcalibration.h"
#include "logcapture.h"
#include "polynomialsurface.h"
#include "replacefile.h"
#include "testsupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#endif

using namespace tablebuilder;

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

using logcapture::Entry;
std::vector<Entry>& logged = logcapture::Entries();

class CoefficientFileTest : public ::testing::Test {
  protected:
    void SetUp() override { logcapture::Start(); }
    void TearDown() override { SetLogCallback(nullptr); }

    // The Error entries that SaveCoefficients raised.
    std::vector<Entry> SaveErrors() const {
        std::vector<Entry> errors;
        for (const Entry& e : logged) {
            if (e.source == "CHeightCalibration::SaveCoefficients")
                errors.push_back(e);
        }
        return errors;
    }
};

std::int32_t Int32At(const std::string& bytes, size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

float FloatAt(const std::string& bytes, size_t offset) {
    const std::int32_t bits = Int32At(bytes, offset);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

std::string HeaderBytes(int count, int width, int height) {
    std::string bytes("COF\0", 4);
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
    for (int k = 0; k < order; ++k) {
        calibration.AddSurfacePair(
            SurfacePair{ConstantSurface(10.0f * (k + 1)), RampSurface(static_cast<float>(k))});
    }
    calibration.order = order;
    double a, b, c;
    calibration.CalculateCoefficientMatrices(width, height, &a, &b, &c);
}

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
    EXPECT_EQ(content, 24u + 4u * 3 * 640 * 480);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.matrixCount, 3);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 480);
    EXPECT_EQ(back.elementSize, 4);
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
        noSurfaces.CalculateCoefficientMatrices(640, 480, &a, &b, &c);
        noSurfaces.SaveCoefficients(dir.File("empty.cof").c_str());
    }
    EXPECT_EQ(ReadFile(dir.File("never.cof")), HeaderBytes(0, 0, 0));
    EXPECT_EQ(ReadFile(dir.File("empty.cof")), HeaderBytes(0, 0, 0));
    EXPECT_TRUE(SaveErrors().empty());
}

TEST_F(CoefficientFileTest, MatricesFollowTheHeaderRowMajorInOrder) {
    TempDir dir;
    CHeightCalibration calibration;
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
    EXPECT_NEAR(FloatAt(bytes, 24 + 4 * (width * height + 3 * width + 7)), 0.1f, 1e-5f);

#if !defined(_WIN32)
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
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
        logged.clear();
        CHeightCalibration calibration;
        Calculated(calibration, 1, 4, 3);
        calibration.SaveCoefficients(test.path.c_str());
        const std::vector<Entry> errors = SaveErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, Error);
        EXPECT_EQ(errors[0].message, "Error while writing to cof_file " + test.path);
    }
    EXPECT_FALSE(FileExists(dir.File("missing")));
    EXPECT_EQ(ReadFile(dir.File("plain")), "a file, not a folder");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder.cof")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("folder.cof")));
    EXPECT_EQ(Names(dir.Path()).size(), 2u);  // plain and folder.cof: no leftovers
}

#if !defined(_WIN32)
const char kTable[] = "t.cof";

// Saves the 100 x 100 table of one matrix (40 024 bytes) to path in a child
// process, whose files may grow to limit bytes only (when limit >= 0), as the
// unprivileged user when asked.  Ahead, the calculation knows the path and
// runs on three threads, so that the file's draft is written while the pixels
// are fitted (under the same limit).  The exit code is the number of Error
// entries (plus 50 when one of them is not the save's own), 100 when the child
// could not be set up.
int SaveInChild(const std::string& path, long limit, bool unprivileged, bool ahead = false) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unprivileged && !testsupport::BecomeUnprivileged()) {
            _exit(100);
        }
        logged.clear();
        const auto limitFiles = [limit]() {
            if (limit >= 0) {
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
                struct rlimit rl;
                rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
                setrlimit(RLIMIT_FSIZE, &rl);
            }
        };
        CHeightCalibration calibration;
        if (ahead) {
            calibration.SetCoefficientFile(path.c_str());
            calibration.SetThreadCount(3);
            limitFiles();
        }
        Calculated(calibration, 1, 100, 100);
        if (!ahead) {
            limitFiles();
        }
        calibration.SaveCoefficients(path.c_str());
        int errors = 0;
        for (const Entry& e : logged) {
            if (e.level == Error) {
                errors += e.message == "Error while writing to cof_file " + path ? 1 : 51;
            }
        }
        _exit(errors);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

struct stat StatOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        info = {};
    }
    return info;
}

// Names in folder and below that a save may have left behind.
std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp") != std::string::npos || name.rfind(".~", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

const std::string kOld = "OLD\n";
const std::string kLongOld(100000, '\x7f');

void Old(const std::string& path, const std::string& bytes, unsigned mode) {
    WriteFile(path, bytes);
    chmod(path.c_str(), mode);
}

TEST_F(CoefficientFileTest, ATableWrittenAheadIsTheTableSavedAfterwards) {
    // Odd sizes, so that rows and matrices end inside blocks of the file, and
    // one large enough to be written in parts while its rows are fitted.
    struct Size {
        int order, width, height;
    };
    for (const Size size : {Size{1, 7, 3}, Size{3, 37, 23}, Size{2, 1000, 300}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        TempDir dir;
        CHeightCalibration plain;
        Calculated(plain, size.order, size.width, size.height);
        plain.SaveCoefficients(dir.File("plain.cof").c_str());
        for (const bool existing : {false, true}) {
            const std::string path = dir.File(existing ? "over.cof" : "new.cof");
            if (existing) {
                Old(path, kLongOld, 0640);
            }
            // One thread and several: the draft is written the same way.
            for (const int threads : {1, 3}) {
                CHeightCalibration ahead;
                ahead.SetCoefficientFile(path.c_str());
                ahead.SetThreadCount(threads);
                Calculated(ahead, size.order, size.width, size.height);
                ahead.SaveCoefficients(path.c_str());
                EXPECT_TRUE(ReadFile(path) == ReadFile(dir.File("plain.cof")));
                EXPECT_EQ(StatOf(path).st_mode & 0777, existing ? 0640u : 0600u);
            }
        }
        EXPECT_TRUE(SaveErrors().empty());
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
    }
}

TEST_F(CoefficientFileTest, TheDraftHoldsTheRowsAsTheyWereWhenDone) {
    // Which bytes a save writes: a draft's, taken when its rows were done, or
    // the matrices' at the save.  Only a complete draft of the same matrices,
    // saved to its own path, is used.
    TempDir dir;
    coefficientfile::Header header;
    header.matrixCount = 3;
    header.width = 37;
    header.height = 23;
    struct Case {
        const char* name;
        int rowsDone;      // reported to the draft
        bool otherPath;    // saved elsewhere than where it began
        bool otherMatrix;  // one matrix is not the image's
        bool used;
    };
    const Case cases[] = {
        {"complete", 23, false, false, true},
        {"rows missing", 22, false, false, false},
        {"another path", 23, true, false, false},
        {"other matrices", 23, false, true, false},
    };
    const int elements = header.width * header.height;
    const auto value = [](int k, int i) { return static_cast<float>(k * 10000 + i); };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        coefficientfile::Image image;
        ASSERT_TRUE(image.Allocate(header));
        std::vector<float*> matrices;
        for (int k = 0; k < header.matrixCount; ++k) {
            matrices.push_back(image.Matrix(k));
            std::fill(matrices.back(), matrices.back() + elements, -7.0f);  // not done yet
        }
        const std::string path = dir.File("t.cof");
        coefficientfile::Draft draft;
        ASSERT_TRUE(draft.Begin(path.c_str(), image));
        // The rows are filled in as they are done, and reported.
        int filled = 0;
        for (int rows : {1, 9, 17, test.rowsDone, header.height}) {
            for (int k = 0; k < header.matrixCount; ++k) {
                for (int i = filled * header.width; i < rows * header.width; ++i) {
                    matrices[k][i] = value(k, i);
                }
            }
            filled = rows;
            if (rows <= test.rowsDone) {
                draft.RowsDone(rows);
            }
        }
        draft.Settle();
        matrices[0][0] = -1.0f;  // after the draft took it
        std::vector<float> other(matrices[1], matrices[1] + elements);
        if (test.otherMatrix) {
            matrices[1] = other.data();
        }
        const std::string saved = test.otherPath ? dir.File("u.cof") : path;
        std::string error;
        ASSERT_TRUE(coefficientfile::Write(saved.c_str(), header, matrices, &error, &draft))
            << error;
        EXPECT_FALSE(draft.Active());
        coefficientfile::Table table;
        ASSERT_TRUE(coefficientfile::Read(saved, &table, &error)) << error;
        ASSERT_EQ(table.MatrixCount(), header.matrixCount);
        EXPECT_EQ(table.trailingBytes, 0u);
        for (int k = 0; k < header.matrixCount; ++k) {
            for (int i = 0; i < elements; ++i) {
                const float want = k == 0 && i == 0 ? (test.used ? 0.0f : -1.0f) : value(k, i);
                ASSERT_EQ(table.Matrix(k)[i], want) << "matrix " << k << ", element " << i;
            }
        }
        std::remove(saved.c_str());
    }
}

#if defined(__linux__)
// The files this process holds open.
int OpenFiles() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST_F(CoefficientFileTest, ACalculationThatFailsDropsItsDraft) {
    TempDir dir;
    const std::string path = dir.File("t.cof");
    Old(path, kOld, 0644);
    const int open = OpenFiles();
    CHeightCalibration calibration;
    calibration.SetCoefficientFile(path.c_str());
    calibration.SetThreadCount(3);
    calibration.SetProgressCallback([](int rowsDone, int) {
        if (rowsDone == 100) {
            throw std::runtime_error("stopped");
        }
    });
    EXPECT_THROW(Calculated(calibration, 2, 1000, 300), std::runtime_error);
    EXPECT_EQ(OpenFiles(), open);
    EXPECT_EQ(ReadFile(path), kOld);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"t.cof"});
}
#endif

namespace {

// After a table of cases: the cases to be run as a user other than root that
// could not run fail the test in CI and skip it elsewhere.
void ReportSkippedUnprivilegedCases(bool skipped, const std::string& unavailable) {
    if (!skipped) {
        return;
    }
    if (testsupport::InCi()) {
        FAIL() << "cannot run as a user other than root (CI=true): " << unavailable;
    }
    GTEST_SKIP() << "the cases as a user other than root did not run: " << unavailable;
}

}  // namespace

TEST_F(CoefficientFileTest, SavesKeepWhatAnOpenAndWriteWouldKeep) {
    TempDir reference;
    ASSERT_EQ(SaveInChild(reference.File(kTable), -1, false), 0);
    const std::string table = ReadFile(reference.File(kTable));
    ASSERT_EQ(table.size(), 40024u);

    enum class Content { New, Old, LongOld, Absent, Unchecked };
    enum class Inode { Same, New };
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setup;  // the files before the save
        std::string saved;                          // the path saved, in the folder
        std::string checked;                        // where the content lands, in the folder
        long limit;                                 // file size limit of the save, or -1
        bool unprivileged;
        bool refused;  // an Error entry
        Content content;
        unsigned mode;     // of checked afterwards
        Inode inode;       // of checked, against before the save
        std::string link;  // a further name of checked that must stay a link of it
    };
    const auto none = [](const TempDir&) {};
    const std::vector<Case> cases = {
        {"new file", none, kTable, kTable, -1, false, false, Content::New, 0600, Inode::New, ""},
        {"new file without room", none, kTable, kTable, 10, false, true, Content::Absent, 0,
         Inode::New, ""},
        {"read-only table", [](const TempDir& d) { Old(d.File(kTable), kOld, 0444); }, kTable,
         kTable, -1, true, true, Content::Old, 0444, Inode::Same, ""},
        {"shared table keeps its mode", [](const TempDir& d) { Old(d.File(kTable), kOld, 0644); },
         kTable, kTable, -1, false, false, Content::New, 0644, Inode::New, ""},
        {"group table keeps its mode, as its owner",
         [](const TempDir& d) { Old(d.File(kTable), kOld, 0660); }, kTable, kTable, -1, true, false,
         Content::New, 0660, Inode::New, ""},
        {"hard link",
         [](const TempDir& d) {
             Old(d.File(kTable), kLongOld, 0644);
             ASSERT_EQ(link(d.File(kTable).c_str(), d.File("other.cof").c_str()), 0);
         },
         kTable, kTable, -1, false, false, Content::New, 0644, Inode::Same, "other.cof"},
        {"symbolic link",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.File("data"));
             Old(d.File("data/t.cof"), kOld, 0644);
             std::filesystem::create_symlink("data/t.cof", d.File("link.cof"));
         },
         "link.cof", "data/t.cof", -1, false, false, Content::New, 0644, Inode::New, ""},
        {"symbolic link to no file",
         [](const TempDir& d) { std::filesystem::create_symlink("t.cof", d.File("link.cof")); },
         "link.cof", kTable, -1, false, false, Content::New, 0600, Inode::New, ""},
        {"failed write", [](const TempDir& d) { Old(d.File(kTable), kOld, 0644); }, kTable, kTable,
         30000, false, true, Content::Old, 0644, Inode::Same, ""},
        {"failed write to a hard link",
         [](const TempDir& d) {
             Old(d.File(kTable), kLongOld, 0644);
             ASSERT_EQ(link(d.File(kTable).c_str(), d.File("other.cof").c_str()), 0);
         },
         kTable, kTable, 30000, false, true, Content::Unchecked, 0644, Inode::Same, "other.cof"},
        {"writable table in a read-only folder",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.File("fixed"));
             Old(d.File("fixed/t.cof"), kLongOld, 0666);
         },
         "fixed/t.cof", "fixed/t.cof", -1, true, false, Content::New, 0666, Inode::Same, ""},
    };
    bool unprivilegedSkipped = false;
    const std::string unavailable = testsupport::UnprivilegedUnavailable();
    // Each case as a plain save, and as the save of a file whose draft was
    // written while the pixels were fitted: the same result.
    std::vector<std::pair<const Case*, bool>> runs;
    for (const Case& test : cases) {
        runs.push_back({&test, false});
        runs.push_back({&test, true});
    }
    for (const auto& [run, ahead] : runs) {
        const Case& test = *run;
        SCOPED_TRACE(std::string(test.name) + (ahead ? ", written ahead" : ""));
        if (test.unprivileged && !unavailable.empty()) {
            unprivilegedSkipped = true;
            continue;
        }
        TempDir dir;
        test.setup(dir);
        if (test.unprivileged) {
            testsupport::GiveToUnprivileged(dir.Path());
        }
        if (FileExists(dir.File("fixed"))) {
            chmod(dir.File("fixed").c_str(), 0555);
        }
        const std::string checked = dir.File(test.checked);
        const struct stat before = StatOf(checked);

        EXPECT_EQ(SaveInChild(dir.File(test.saved), test.limit, test.unprivileged, ahead),
                  test.refused ? 1 : 0);

        const struct stat after = StatOf(checked);
        switch (test.content) {
            case Content::New:
                EXPECT_TRUE(ReadFile(checked) == table);
                break;
            case Content::Old:
                EXPECT_EQ(ReadFile(checked), kOld);
                break;
            case Content::LongOld:
                EXPECT_TRUE(ReadFile(checked) == kLongOld);
                break;
            case Content::Absent:
                EXPECT_FALSE(FileExists(checked));
                break;
            case Content::Unchecked:
                break;
        }
        if (test.content != Content::Absent) {
            EXPECT_EQ(after.st_mode & 07777, test.mode);
        }
        if (before.st_ino != 0) {
            EXPECT_EQ(after.st_ino == before.st_ino, test.inode == Inode::Same);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
        if (!test.link.empty()) {
            EXPECT_EQ(StatOf(dir.File(test.link)).st_ino, after.st_ino);
            EXPECT_EQ(after.st_nlink, 2u);
        }
        if (test.saved != test.checked) {
            EXPECT_TRUE(std::filesystem::is_symlink(dir.File(test.saved)));
        }
        chmod(dir.File("fixed").c_str(), 0755);
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
    }
    ReportSkippedUnprivilegedCases(unprivilegedSkipped, unavailable);
}

TEST_F(CoefficientFileTest, TheOwnerOfATableIsKeptWhereItMayBeGiven) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    TempDir dir;
    Old(dir.File(kTable), kOld, 0640);
    ASSERT_EQ(
        chown(dir.File(kTable).c_str(), testsupport::kUnprivilegedId, testsupport::kUnprivilegedId),
        0);
    ASSERT_EQ(SaveInChild(dir.File(kTable), -1, false), 0);
    const struct stat after = StatOf(dir.File(kTable));
    EXPECT_EQ(ReadFile(dir.File(kTable)).size(), 40024u);
    EXPECT_EQ(after.st_uid, static_cast<uid_t>(testsupport::kUnprivilegedId));
    EXPECT_EQ(after.st_gid, static_cast<gid_t>(testsupport::kUnprivilegedId));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(CoefficientFileTest, ATemporaryFileOfAKilledRunGoesWithTheNextSave) {
    TempDir dir;
    // A process that has ended, and one that is still running (this one).
    const pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    waitpid(ended, nullptr, 0);
    const std::string stale = replacefile::TemporaryName(kTable, static_cast<unsigned long>(ended));
    const std::string running =
        replacefile::TemporaryName(kTable, static_cast<unsigned long>(getpid()));
    WriteFile(dir.File(stale), "half a table");
    WriteFile(dir.File(running), "a table being written");
    ASSERT_EQ(SaveInChild(dir.File(kTable), -1, false), 0);
    EXPECT_FALSE(FileExists(dir.File(stale)));
    EXPECT_TRUE(FileExists(dir.File(running)));
    EXPECT_EQ(ReadFile(dir.File(kTable)).size(), 40024u);
}
#endif

#if !defined(_WIN32)
// The content of a draft: two whole blocks and a part of a third, in memory
// aligned to the blocks and padded to whole blocks with bytes that must not
// reach the file.
struct DraftContent {
    static constexpr std::size_t kSize = 2 * replacefile::Draft::kBlock + 1000;
    static constexpr std::size_t kPadded = 3 * replacefile::Draft::kBlock;
    DraftContent() {
        void* memory = nullptr;
        if (posix_memalign(&memory, replacefile::Draft::kBlock, kPadded) != 0) {
            std::abort();
        }
        bytes = static_cast<unsigned char*>(memory);
        for (std::size_t i = 0; i < kPadded; ++i) {
            bytes[i] = i < kSize ? static_cast<unsigned char>('a' + i % 26) : '#';
        }
    }
    ~DraftContent() { std::free(bytes); }
    std::string Text() const { return std::string(reinterpret_cast<char*>(bytes), kSize); }
    unsigned char* bytes;
};

// What the save's producer gives instead: the file tells which of the two
// the save wrote.
const std::string kProduced = "produced, not drafted\n";

// The names and identities of the entries of folder.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        struct stat info;
        lstat(entry.path().c_str(), &info);
        entries.push_back(entry.path().filename().string() + " " + std::to_string(info.st_ino) +
                          " " + std::to_string(info.st_mode) + " " + std::to_string(info.st_size));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(ReplaceFileDraft, TheSavePutsTheDraftInPlaceOnlyWhereTheTargetIsAsItWas) {
    enum class Expect { Draft, Produced, Refused };
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setup;   // before Begin
        std::function<void(const TempDir&)> change;  // between Begin and the save
        std::string saved;                           // the path saved, in the folder
        std::string checked;                         // where the content lands
        bool unprivileged;
        int written;  // blocks of the content written to the draft (3: all)
        bool keepLinksAtSave;
        Expect expect;
        unsigned mode;    // of checked afterwards
        long limit = -1;  // a file-size limit set once the draft has begun
    };
    const auto none = [](const TempDir&) {};
    const auto old = [](const TempDir& d) { Old(d.File(kTable), kOld, 0644); };
    const std::vector<Case> cases = {
        {"new file", none, none, kTable, kTable, false, 3, true, Expect::Draft, 0600},
        {"existing file", old, none, kTable, kTable, false, 3, true, Expect::Draft, 0644},
        {"existing file, as its owner", old, none, kTable, kTable, true, 3, true, Expect::Draft,
         0644},
        {"draft not complete", old, none, kTable, kTable, false, 2, true, Expect::Produced, 0644},
        {"a save with other options", old, none, kTable, kTable, false, 3, false, Expect::Produced,
         0644},
        {"mode changed", old, [](const TempDir& d) { chmod(d.File(kTable).c_str(), 0640); }, kTable,
         kTable, false, 3, true, Expect::Produced, 0640},
        {"made read-only, as its owner", old,
         [](const TempDir& d) { chmod(d.File(kTable).c_str(), 0444); }, kTable, kTable, true, 3,
         true, Expect::Refused, 0444},
        {"replaced by another file", old,
         [](const TempDir& d) {
             Old(d.File("other"), kOld, 0644);
             std::rename(d.File("other").c_str(), d.File(kTable).c_str());
         },
         kTable, kTable, false, 3, true, Expect::Produced, 0644},
        {"created meanwhile", none, old, kTable, kTable, false, 3, true, Expect::Produced, 0644},
        {"removed meanwhile", old, [](const TempDir& d) { std::remove(d.File(kTable).c_str()); },
         kTable, kTable, false, 3, true, Expect::Produced, 0600},
        {"given a hard link meanwhile", old,
         [](const TempDir& d) {
             ASSERT_EQ(link(d.File(kTable).c_str(), d.File("other.cof").c_str()), 0);
         },
         kTable, kTable, false, 3, true, Expect::Produced, 0644},
        {"symbolic link",
         [](const TempDir& d) {
             Old(d.File(kTable), kOld, 0644);
             std::filesystem::create_symlink(kTable, d.File("link.cof"));
         },
         none, "link.cof", kTable, false, 3, true, Expect::Draft, 0644},
        {"symbolic link led elsewhere meanwhile",
         [](const TempDir& d) {
             Old(d.File(kTable), kOld, 0644);
             Old(d.File("other.cof"), kOld, 0644);
             std::filesystem::create_symlink(kTable, d.File("link.cof"));
         },
         [](const TempDir& d) {
             std::remove(d.File("link.cof").c_str());
             std::filesystem::create_symlink("other.cof", d.File("link.cof"));
         },
         "link.cof", "other.cof", false, 3, true, Expect::Produced, 0644},
        // The draft's writes fail; the save, of less, does not.
        {"writes past a file-size limit", old, none, kTable, kTable, false, 3, true,
         Expect::Produced, 0644, 5000},
        {"folder replaced meanwhile",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.File("data"));
             Old(d.File("data/t.cof"), kOld, 0644);
         },
         [](const TempDir& d) {
             std::rename(d.File("data").c_str(), d.File("moved").c_str());
             std::filesystem::create_directory(d.File("data"));
         },
         "data/t.cof", "data/t.cof", false, 3, true, Expect::Produced, 0600},
    };
    bool unprivilegedSkipped = false;
    const std::string unavailable = testsupport::UnprivilegedUnavailable();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.unprivileged && !unavailable.empty()) {
            unprivilegedSkipped = true;
            continue;
        }
        TempDir dir;
        test.setup(dir);
        if (test.unprivileged) {
            testsupport::GiveToUnprivileged(dir.Path());
        }
        const std::string before = ReadFile(dir.File(test.checked));
        // In a child: begins the draft, writes to it, changes the files, checks
        // that the folder looks as before, saves.  Exit code: 0 saved, 1 not,
        // +10 when the folder changed before the save, 100 not set up.
        const pid_t pid = fork();
        if (pid == 0) {
            if (test.unprivileged && !testsupport::BecomeUnprivileged()) {
                _exit(100);
            }
            const std::vector<std::string> listed = Listing(dir.Path());
            const DraftContent content;
            replacefile::Options options;
            options.newFileMode = 0600;
            replacefile::Draft draft;
            if (!draft.Begin(dir.File(test.saved).c_str(), options, DraftContent::kSize)) {
                _exit(100);
            }
            if (test.limit >= 0) {
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
                struct rlimit rl;
                rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(test.limit);
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            // The second block first, then the last with its padding, then
            // the first in two unaligned parts (through the system's cache).
            const std::size_t block = replacefile::Draft::kBlock;
            const std::size_t blocks[] = {1, 2, 0};
            for (int i = 0; i < test.written; ++i) {
                const std::size_t at = blocks[i] * block;
                if (blocks[i] == 0) {
                    draft.WriteAt(0, content.bytes, 100);
                    draft.WriteAt(100, content.bytes + 100, block - 100);
                } else {
                    draft.WriteAt(at, content.bytes + at, block);
                }
            }
            const bool unchanged = Listing(dir.Path()) == listed;
            test.change(dir);
            options.keepLinks = test.keepLinksAtSave;
            const bool saved =
                replacefile::SaveBytes(dir.File(test.saved).c_str(), options, kProduced.data(),
                                       kProduced.size(), nullptr, &draft);
            _exit((saved ? 0 : 1) + (unchanged ? 0 : 10));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 100) << "the child could not begin its draft";
        EXPECT_EQ(WEXITSTATUS(status) / 10, 0) << "the folder changed before the save";
        EXPECT_EQ(WEXITSTATUS(status) % 10, test.expect == Expect::Refused ? 1 : 0);
        const std::string checked = dir.File(test.checked);
        switch (test.expect) {
            case Expect::Draft:
                EXPECT_TRUE(ReadFile(checked) == DraftContent().Text());
                break;
            case Expect::Produced:
                EXPECT_EQ(ReadFile(checked), kProduced);
                break;
            case Expect::Refused:
                EXPECT_EQ(ReadFile(checked), before);
                break;
        }
        EXPECT_EQ(StatOf(checked).st_mode & 07777, test.mode);
        if (test.saved != test.checked) {
            EXPECT_TRUE(std::filesystem::is_symlink(dir.File(test.saved)));
        }
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
    }
    ReportSkippedUnprivilegedCases(unprivilegedSkipped, unavailable);
}

TEST(ReplaceFileDraft, ADraftThatIsDroppedOrWhoseProcessIsKilledLeavesNothing) {
    TempDir dir;
    Old(dir.File(kTable), kOld, 0644);
    const std::vector<std::string> listed = Listing(dir.Path());
    const DraftContent content;
    {
        replacefile::Draft draft;
        ASSERT_TRUE(
            draft.Begin(dir.File(kTable).c_str(), replacefile::Options(), DraftContent::kSize));
        EXPECT_TRUE(draft.WriteAt(0, content.bytes, DraftContent::kPadded));
    }
    const pid_t pid = fork();
    if (pid == 0) {
        replacefile::Draft draft;
        draft.Begin(dir.File(kTable).c_str(), replacefile::Options(), DraftContent::kSize);
        draft.WriteAt(0, content.bytes, DraftContent::kPadded);
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Listing(dir.Path()), listed);
    EXPECT_EQ(ReadFile(dir.File(kTable)), kOld);
}

#if defined(__linux__)
// Descriptors of this process that lead to a file no longer in any folder.
int OpenRemovedFiles() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code failed;
        const std::string target = std::filesystem::read_symlink(entry.path(), failed).string();
        const std::string mark = " (deleted)";
        count += target.size() > mark.size() &&
                         target.compare(target.size() - mark.size(), mark.size(), mark) == 0
                     ? 1
                     : 0;
    }
    return count;
}

TEST(ReplaceFileDraft, TheReplacedFileIsClosedByTheTimeItsDraftIsGone) {
    // The save returns once the new file is in place; the old one's last close
    // is left to the draft, which has made it when it is destroyed, for one
    // save and for a second save through the same draft.
    TempDir dir;
    Old(dir.File(kTable), kOld, 0644);
    const DraftContent content;
    const int before = OpenRemovedFiles();
    {
        replacefile::Draft draft;
        for (int save = 0; save < 2; ++save) {
            SCOPED_TRACE(save);
            ASSERT_TRUE(draft.Begin(dir.File(kTable).c_str(), replacefile::Options(),
                                    DraftContent::kSize));
            ASSERT_TRUE(draft.WriteAt(0, content.bytes, DraftContent::kPadded));
            ASSERT_TRUE(replacefile::SaveBytes(dir.File(kTable).c_str(), replacefile::Options(),
                                               kProduced.data(), kProduced.size(), nullptr,
                                               &draft));
            EXPECT_EQ(ReadFile(dir.File(kTable)), content.Text());
        }
    }
    EXPECT_EQ(OpenRemovedFiles(), before);
    EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
}
#endif

#if defined(__linux__) && defined(__x86_64__)
// Open submission rings of this process.
int OpenRings() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code failed;
        count +=
            std::filesystem::read_symlink(entry.path(), failed).string() == "anon_inode:[io_uring]"
                ? 1
                : 0;
    }
    return count;
}

// From now on, this process is refused submission rings.
void RefuseRings() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(90);
    }
}

TEST(ReplaceFileDraft, QueuedWritesAndWritesMadeAtOnceGiveTheSameFile) {
    // Whole blocks go to the device while the work goes on where the system
    // offers submission rings; where it refuses them, and for a piece that is
    // not whole blocks (after which everything is written at once), each
    // write is made when it is given.  The file is the same in every case.
    struct Case {
        const char* name;
        bool refused;       // no rings for the process
        bool unalignedEnd;  // the last piece is the content's end, not a whole block
    };
    const Case cases[] = {
        {"rings, whole blocks", false, false},
        {"rings, then a piece", false, true},
        {"no rings, whole blocks", true, false},
        {"no rings, then a piece", true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        Old(dir.File(kTable), kOld, 0644);
        const DraftContent content;
        const pid_t pid = fork();
        if (pid == 0) {
            // 1: rings in use while the draft is written; 2: the file's bytes.
            if (test.refused) {
                RefuseRings();
            }
            const int before = OpenRings();
            replacefile::Draft draft;
            if (!draft.Begin(dir.File(kTable).c_str(), replacefile::Options(),
                             DraftContent::kSize)) {
                _exit(91);
            }
            const std::size_t block = replacefile::Draft::kBlock;
            // Out of order, as the matrices' parts are.
            bool written = draft.WriteAt(block, content.bytes + block, block) &&
                           draft.WriteAt(0, content.bytes, block);
            const int during = OpenRings() - before;
            written = written && (test.unalignedEnd
                                      ? draft.WriteAt(2 * block, content.bytes + 2 * block,
                                                      DraftContent::kSize - 2 * block)
                                      : draft.WriteAt(2 * block, content.bytes + 2 * block, block));
            if (!written ||
                !replacefile::SaveBytes(dir.File(kTable).c_str(), replacefile::Options(),
                                        kProduced.data(), kProduced.size(), nullptr, &draft)) {
                _exit(92);
            }
            if (OpenRings() != before) {
                _exit(93);
            }
            _exit(during == 1 ? 1 : during == 0 ? 0 : 94);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 1) << "child failed with " << code;
        if (test.refused) {
            EXPECT_EQ(code, 0) << "rings were used although refused";
        }
        EXPECT_EQ(ReadFile(dir.File(kTable)), content.Text());
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
        if (!test.refused && code == 0) {
            std::printf("[   NOTE   ] %s: this system gives no submission rings\n", test.name);
        }
    }
}
#endif

TEST(ReplaceFileDraft, NoDraftIsMadeUnderAFileSizeLimitBelowTheContent) {
    // A write past the limit would end the process during the work (or fail
    // there) rather than at the save.
    TempDir dir;
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(DraftContent::kSize - 1);
        setrlimit(RLIMIT_FSIZE, &rl);
        replacefile::Draft draft;
        _exit(draft.Begin(dir.File(kTable).c_str(), replacefile::Options(), DraftContent::kSize)
                  ? 1
                  : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ReplaceFileDraft, AWriteBeyondTheContentIsRefusedAndTheDraftNotUsed) {
    TempDir dir;
    const DraftContent content;
    replacefile::Draft draft;
    ASSERT_TRUE(draft.Begin(dir.File(kTable).c_str(), replacefile::Options(), DraftContent::kSize));
    EXPECT_TRUE(draft.WriteAt(0, content.bytes, DraftContent::kPadded));
    EXPECT_FALSE(draft.WriteAt(DraftContent::kPadded, content.bytes, replacefile::Draft::kBlock));
    EXPECT_TRUE(replacefile::SaveBytes(dir.File(kTable).c_str(), replacefile::Options(),
                                       kProduced.data(), kProduced.size(), nullptr, &draft));
    EXPECT_EQ(ReadFile(dir.File(kTable)), kProduced);
    EXPECT_FALSE(draft.Active());
}
#endif

#if defined(_WIN32)
// The 100 x 100 table of one matrix (40 024 bytes) saved to path; the number of
// Error entries of the save.
int SaveTable(const std::string& path) {
    logged.clear();
    CHeightCalibration calibration;
    Calculated(calibration, 1, 100, 100);
    calibration.SaveCoefficients(path.c_str());
    int errors = 0;
    for (const Entry& e : logged) {
        errors += e.level == Error && e.message == "Error while writing to cof_file " + path ? 1 : 0;
    }
    return errors;
}

TEST_F(CoefficientFileTest, APathOf254CharactersIsSavedWithinThePathLimit) {
    TempDir dir;
    // Folders that bring the path of "a.cof" to 254 characters: a temporary
    // name beside it would pass the 259 characters of the path limit.
    std::string folder = dir.Path();
    std::size_t remaining = 254 - 6 - folder.size();  // "\\a.cof" follows
    while (remaining > 0) {
        std::size_t n = std::min<std::size_t>(remaining - 1, 100);
        if (remaining - 1 - n == 1)
            --n;  // a single character is too little for a further folder
        folder += "\\" + std::string(n, 'd');
        remaining -= n + 1;
    }
    std::filesystem::create_directories(folder);
    const std::string path = folder + "\\a.cof";
    ASSERT_EQ(path.size(), 254u);
    for (const char* before : {"", "an earlier table, longer than nothing"}) {
        SCOPED_TRACE(before);
        if (*before != '\0')
            WriteFile(path, before);
        EXPECT_EQ(SaveTable(path), 0);
        EXPECT_EQ(ReadFile(path).size(), 40024u);
        EXPECT_EQ(Names(folder), std::vector<std::string>{"a.cof"});
    }
}

TEST_F(CoefficientFileTest, ATableThatAnotherProgramHoldsOpenIsWrittenInPlace) {
    TempDir dir;
    const std::string path = dir.File("held.cof");
    // Held open for reading by another program: as it lets others write, the
    // table is written in place; as it does not, the open fails and the table
    // is left alone.
    struct Case {
        const char* name;
        DWORD share;
        bool written;
    };
    const Case cases[] = {
        {"others may write", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"others may only read", FILE_SHARE_READ, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, std::string(50000, 'x'));
        HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_EQ(SaveTable(path), c.written ? 0 : 1);
        CloseHandle(held);
        const std::string bytes = ReadFile(path);
        if (c.written) {
            EXPECT_EQ(bytes.size(), 40024u);
            EXPECT_EQ(bytes.substr(0, 3), "COF");
        } else {
            EXPECT_TRUE(bytes == std::string(50000, 'x'));
        }
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"held.cof"});
    }
}
#endif

}  // namespace
