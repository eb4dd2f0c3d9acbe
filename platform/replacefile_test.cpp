#include "replacefile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "testsupport.h"

#if defined(__linux__)
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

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

}  // namespace
