#include "replacefile.h"

#include <gtest/gtest.h>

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

#endif

}  // namespace
