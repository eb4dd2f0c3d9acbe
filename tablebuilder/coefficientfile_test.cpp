#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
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
// unprivileged user when asked.  The exit code is the number of Error entries
// (plus 50 when one of them is not the save's own), 100 when the child could
// not be set up.
int SaveInChild(const std::string& path, long limit, bool unprivileged) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unprivileged && !testsupport::BecomeUnprivileged()) {
            _exit(100);
        }
        logged.clear();
        CHeightCalibration calibration;
        Calculated(calibration, 1, 100, 100);
        if (limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
            setrlimit(RLIMIT_FSIZE, &rl);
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
        if (FileExists(dir.File("fixed"))) {
            chmod(dir.File("fixed").c_str(), 0555);
        }
        const std::string checked = dir.File(test.checked);
        const struct stat before = StatOf(checked);

        EXPECT_EQ(SaveInChild(dir.File(test.saved), test.limit, test.unprivileged),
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
    if (unprivilegedSkipped) {
        if (testsupport::InCi()) {
            FAIL() << "cannot run as a user other than root (CI=true): " << unavailable;
        }
        GTEST_SKIP() << "the cases as a user other than root did not run: " << unavailable;
    }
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
