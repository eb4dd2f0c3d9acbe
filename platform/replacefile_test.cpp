#include "replacefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testsupport.h"

#if defined(_WIN32)
#include <windows.h>
#undef ReplaceFile  // the system's macro would rename the tests below
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/mount.h>
#endif

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The content of the saves below: 40 024 bytes, given as the coefficient file
// gives a table (its 24-byte header, then the rest), with the options it saves
// with (a new file for its owner only, the length known beforehand).
const std::string& NewContent() {
    static const std::string content = [] {
        std::string bytes(40024, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>('a' + i % 23);
        }
        return bytes;
    }();
    return content;
}

replacefile::Options ContentOptions() {
    replacefile::Options options;
    options.newFileMode = 0x180;
    options.contentSize = NewContent().size();
    return options;
}

bool SaveContent(const std::string& path, std::string* error) {
    const std::string& content = NewContent();
    return replacefile::Save(
        path.c_str(), ContentOptions(),
        [&content](replacefile::Output& out) {
            return out.Write(content.data(), 24) &&
                   out.Write(content.data() + 24, content.size() - 24);
        },
        error);
}

#if defined(__linux__)

// A small file system of its own, mounted for the test (as root only).
class SmallDevice {
  public:
    explicit SmallDevice(const char* size) {
        const std::string options = std::string("size=") + size;
        mounted_ = mount("tmpfs", folder_.Path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDevice() {
        if (mounted_) {
            umount(folder_.Path().c_str());
        }
    }
    bool Mounted() const { return mounted_; }
    std::string File(const std::string& name) const { return folder_.File(name); }
    // Fills the device up to its last byte.
    void Fill() const {
        const std::string fill(4096, 'f');
        std::FILE* file = std::fopen(File("fill").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        while (std::fwrite(fill.data(), 1, fill.size(), file) == fill.size() && !std::ferror(file)) {
            std::fflush(file);
        }
        std::fclose(file);
        for (int byte = 0; byte < 4096; ++byte) {  // the last partial block
            file = std::fopen(File("fill").c_str(), "ab");
            const bool full = std::fputc('f', file) == EOF || std::fflush(file) != 0;
            std::fclose(file);
            if (full) {
                break;
            }
        }
    }

  private:
    testsupport::TempDir folder_;
    bool mounted_ = false;
};

replacefile::Options KnownSize(std::size_t size) {
    replacefile::Options options;
    options.contentSize = size;
    return options;
}

TEST(ReplaceFile, WithNoRoomForASecondCopyAFileWhoseBlocksHoldTheContentIsWrittenInPlace) {
    SmallDevice device("256k");
    if (!device.Mounted()) {
        GTEST_SKIP() << "cannot mount a small file system here (not root)";
    }
    const std::string path = device.File("table.cof");
    const std::string old(40000, 'o');
    std::string error;
    ASSERT_TRUE(replacefile::SaveBytes(path.c_str(), KnownSize(old.size()), old.data(), old.size(),
                                       &error))
        << error;
    device.Fill();

    // As long as the old file: in place.
    const std::string same(40000, 's');
    EXPECT_TRUE(replacefile::SaveBytes(path.c_str(), KnownSize(same.size()), same.data(),
                                       same.size(), &error))
        << error;
    EXPECT_EQ(testsupport::ReadFile(path), same);
    // Shorter: in place, and cut to its length.
    const std::string shorter(1000, 'h');
    EXPECT_TRUE(replacefile::SaveBytes(path.c_str(), KnownSize(shorter.size()), shorter.data(),
                                       shorter.size(), &error))
        << error;
    EXPECT_EQ(testsupport::ReadFile(path), shorter);
    device.Fill();  // the blocks the cut gave back
    // Longer than the old file's blocks: refused, the old content kept.
    const std::string longer(90000, 'l');
    EXPECT_FALSE(replacefile::SaveBytes(path.c_str(), KnownSize(longer.size()), longer.data(),
                                        longer.size(), &error));
    EXPECT_EQ(testsupport::ReadFile(path), shorter);
    // Without a known size, or without the links kept, never in place.
    EXPECT_FALSE(replacefile::SaveBytes(path.c_str(), replacefile::Options(), same.data(),
                                        1000, &error));
    EXPECT_FALSE(replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(),
                                        same.data(), 1000, &error));
    EXPECT_EQ(testsupport::ReadFile(path), shorter);
}

// A draft whose bytes differ from what the producer gives shows which of the
// two the save used.
bool SaveWithDraft(const std::string& path, const std::string& produced,
                   replacefile::Draft* draft, std::string* error) {
    replacefile::Options options = KnownSize(produced.size());
    return replacefile::Save(
        path.c_str(), options,
        [&produced](replacefile::Output& out) { return out.Write(produced.data(), produced.size()); },
        error, draft);
}

TEST(ReplaceFileDraft, AWholeDraftIsTheSavedFileAndAnythingElseIsDropped) {
    testsupport::TempDir folder;
    const std::string path = folder.File("table.cof");
    const std::string drafted(10000, 'd');
    const std::string produced(10000, 'p');
    std::string error;
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "a new file");
        if (existing) {
            testsupport::WriteFile(path, "old");
            chmod(path.c_str(), 0640);
        } else {
            std::remove(path.c_str());
        }
        replacefile::Draft draft;
        if (!draft.Begin(path.c_str(), KnownSize(drafted.size()), drafted.size())) {
            GTEST_SKIP() << "no unnamed temporary files here";
        }
        draft.WriteAt(5000, drafted.data() + 5000, 5000);
        draft.WriteAt(0, drafted.data(), 5000);
        ASSERT_TRUE(SaveWithDraft(path, produced, &draft, &error)) << error;
        EXPECT_FALSE(draft.Active());
        EXPECT_EQ(testsupport::ReadFile(path), drafted);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // An existing file's mode, or a new file's (owner only, as the
        // options ask).
        EXPECT_EQ(info.st_mode & 0777, existing ? 0640u : 0600u);
    }
    // Not every byte written, a write past the end, another size, another
    // folder: the producer's content.
    auto expectProduced = [&](const std::function<void(replacefile::Draft&)>& spoil,
                              const std::string& target) {
        replacefile::Draft draft;
        ASSERT_TRUE(draft.Begin(path.c_str(), KnownSize(drafted.size()), drafted.size()));
        spoil(draft);
        ASSERT_TRUE(SaveWithDraft(target, produced, &draft, &error)) << error;
        EXPECT_FALSE(draft.Active());
        EXPECT_EQ(testsupport::ReadFile(target), produced);
    };
    expectProduced([&](replacefile::Draft& d) { d.WriteAt(0, drafted.data(), 9999); }, path);
    expectProduced(
        [&](replacefile::Draft& d) {
            d.WriteAt(0, drafted.data(), 5000);
            d.WriteAt(5001, drafted.data(), 5000);
        },
        path);
    testsupport::TempDir other;
    expectProduced([&](replacefile::Draft& d) { d.WriteAt(0, drafted.data(), 10000); },
                   other.File("table.cof"));
    {
        replacefile::Draft draft;
        ASSERT_TRUE(draft.Begin(path.c_str(), KnownSize(20000), 20000));
        draft.WriteAt(0, drafted.data(), 10000);
        draft.WriteAt(10000, drafted.data(), 10000);
        ASSERT_TRUE(SaveWithDraft(path, produced, &draft, &error)) << error;
        EXPECT_EQ(testsupport::ReadFile(path), produced);  // a save of another size
    }
    // Nothing of the drafts is left in the folder.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(ReplaceFileDraft, NoDraftTakesTheLastFreeBlocksOfADevice) {
    SmallDevice device("1m");
    if (!device.Mounted()) {
        GTEST_SKIP() << "cannot mount a small file system here (not root)";
    }
    replacefile::Draft draft;
    EXPECT_FALSE(draft.Begin(device.File("t.cof").c_str(), KnownSize(100000), 100000));
    EXPECT_FALSE(draft.Active());
}

#endif

#if !defined(_WIN32)
const char kTarget[] = "t.dat";

// Saves the content to path in a child process, whose files may grow to limit
// bytes only (when limit >= 0), as the unprivileged user when asked.  The exit
// code is 0 when saved, 1 when refused with a description that names path, 51
// when refused without, 100 when the child could not be set up.
int SaveInChild(const std::string& path, long limit, bool unprivileged) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unprivileged && !testsupport::BecomeUnprivileged()) {
            _exit(100);
        }
        if (limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::string error;
        if (SaveContent(path, &error)) {
            _exit(0);
        }
        _exit(error.find(path) != std::string::npos ? 1 : 51);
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

TEST(ReplaceFile, SavesKeepWhatAnOpenAndWriteWouldKeep) {
    enum class Content { New, Old, Absent, Unchecked };
    enum class Inode { Same, New };
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setup;  // the files before the save
        std::string saved;                          // the path saved, in the folder
        std::string checked;                        // where the content lands, in the folder
        long limit;                                 // file size limit of the save, or -1
        bool unprivileged;
        bool refused;
        Content content;
        unsigned mode;     // of checked afterwards
        Inode inode;       // of checked, against before the save
        std::string link;  // a further name of checked that must stay a link of it
    };
    const auto none = [](const TempDir&) {};
    const std::vector<Case> cases = {
        {"new file", none, kTarget, kTarget, -1, false, false, Content::New, 0600, Inode::New, ""},
        {"new file without room", none, kTarget, kTarget, 10, false, true, Content::Absent, 0,
         Inode::New, ""},
        {"read-only file", [](const TempDir& d) { Old(d.File(kTarget), kOld, 0444); }, kTarget,
         kTarget, -1, true, true, Content::Old, 0444, Inode::Same, ""},
        {"shared file keeps its mode", [](const TempDir& d) { Old(d.File(kTarget), kOld, 0644); },
         kTarget, kTarget, -1, false, false, Content::New, 0644, Inode::New, ""},
        {"group file keeps its mode, as its owner",
         [](const TempDir& d) { Old(d.File(kTarget), kOld, 0660); }, kTarget, kTarget, -1, true,
         false, Content::New, 0660, Inode::New, ""},
        {"hard link",
         [](const TempDir& d) {
             Old(d.File(kTarget), kLongOld, 0644);
             ASSERT_EQ(link(d.File(kTarget).c_str(), d.File("other.dat").c_str()), 0);
         },
         kTarget, kTarget, -1, false, false, Content::New, 0644, Inode::Same, "other.dat"},
        {"symbolic link",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.File("data"));
             Old(d.File("data/t.dat"), kOld, 0644);
             std::filesystem::create_symlink("data/t.dat", d.File("link.dat"));
         },
         "link.dat", "data/t.dat", -1, false, false, Content::New, 0644, Inode::New, ""},
        {"symbolic link to no file",
         [](const TempDir& d) { std::filesystem::create_symlink("t.dat", d.File("link.dat")); },
         "link.dat", kTarget, -1, false, false, Content::New, 0600, Inode::New, ""},
        {"failed write", [](const TempDir& d) { Old(d.File(kTarget), kOld, 0644); }, kTarget,
         kTarget, 30000, false, true, Content::Old, 0644, Inode::Same, ""},
        {"failed write to a hard link",
         [](const TempDir& d) {
             Old(d.File(kTarget), kLongOld, 0644);
             ASSERT_EQ(link(d.File(kTarget).c_str(), d.File("other.dat").c_str()), 0);
         },
         kTarget, kTarget, 30000, false, true, Content::Unchecked, 0644, Inode::Same, "other.dat"},
        {"writable file in a read-only folder",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.File("fixed"));
             Old(d.File("fixed/t.dat"), kLongOld, 0666);
         },
         "fixed/t.dat", "fixed/t.dat", -1, true, false, Content::New, 0666, Inode::Same, ""},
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
                EXPECT_TRUE(ReadFile(checked) == NewContent());
                break;
            case Content::Old:
                EXPECT_EQ(ReadFile(checked), kOld);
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

TEST(ReplaceFile, TheOwnerOfAFileIsKeptWhereItMayBeGiven) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    TempDir dir;
    Old(dir.File(kTarget), kOld, 0640);
    ASSERT_EQ(
        chown(dir.File(kTarget).c_str(), testsupport::kUnprivilegedId, testsupport::kUnprivilegedId),
        0);
    ASSERT_EQ(SaveInChild(dir.File(kTarget), -1, false), 0);
    const struct stat after = StatOf(dir.File(kTarget));
    EXPECT_TRUE(ReadFile(dir.File(kTarget)) == NewContent());
    EXPECT_EQ(after.st_uid, static_cast<uid_t>(testsupport::kUnprivilegedId));
    EXPECT_EQ(after.st_gid, static_cast<gid_t>(testsupport::kUnprivilegedId));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST(ReplaceFile, ATemporaryFileOfAKilledRunGoesWithTheNextSave) {
    TempDir dir;
    // A process that has ended, and one that is still running (this one).
    const pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    waitpid(ended, nullptr, 0);
    const std::string stale = replacefile::TemporaryName(kTarget, static_cast<unsigned long>(ended));
    const std::string running =
        replacefile::TemporaryName(kTarget, static_cast<unsigned long>(getpid()));
    WriteFile(dir.File(stale), "half a file");
    WriteFile(dir.File(running), "a file being written");
    ASSERT_EQ(SaveInChild(dir.File(kTarget), -1, false), 0);
    EXPECT_FALSE(FileExists(dir.File(stale)));
    EXPECT_TRUE(FileExists(dir.File(running)));
    EXPECT_TRUE(ReadFile(dir.File(kTarget)) == NewContent());
}
#endif

#if defined(_WIN32)
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(ReplaceFile, APathOf254CharactersIsSavedWithinThePathLimit) {
    TempDir dir;
    // Folders that bring the path of "a.dat" to 254 characters: a temporary
    // name beside it would pass the 259 characters of the path limit.
    std::string folder = dir.Path();
    std::size_t remaining = 254 - 6 - folder.size();  // "\\a.dat" follows
    while (remaining > 0) {
        std::size_t n = std::min<std::size_t>(remaining - 1, 100);
        if (remaining - 1 - n == 1)
            --n;  // a single character is too little for a further folder
        folder += "\\" + std::string(n, 'd');
        remaining -= n + 1;
    }
    std::filesystem::create_directories(folder);
    const std::string path = folder + "\\a.dat";
    ASSERT_EQ(path.size(), 254u);
    for (const char* before : {"", "an earlier file, longer than nothing"}) {
        SCOPED_TRACE(before);
        if (*before != '\0')
            WriteFile(path, before);
        std::string error;
        EXPECT_TRUE(SaveContent(path, &error)) << error;
        EXPECT_TRUE(ReadFile(path) == NewContent());
        EXPECT_EQ(Names(folder), std::vector<std::string>{"a.dat"});
    }
}

TEST(ReplaceFile, AFileThatAnotherProgramHoldsOpenIsWrittenInPlace) {
    TempDir dir;
    const std::string path = dir.File("held.dat");
    // Held open for reading by another program: as it lets others write, the
    // content is written in place; as it does not, the open fails and the file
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
        const std::string old(50000, 'x');
        WriteFile(path, old);
        HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::string error;
        const bool saved = SaveContent(path, &error);
        CloseHandle(held);
        EXPECT_EQ(saved, c.written) << error;
        if (!c.written) {
            EXPECT_NE(error.find(path), std::string::npos) << error;
        }
        EXPECT_TRUE(ReadFile(path) == (c.written ? NewContent() : old));
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"held.dat"});
    }
}
#endif

}  // namespace
