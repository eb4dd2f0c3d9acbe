// The strict reader of recordings: whole blocks only, sizes checked before
// anything is allocated, regular files only.
#include "recordingfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "hxftestfile.h"
#include "testsupport.h"

namespace {

using hxftest::Header;

// The trailing text makes the file longer than its header announces, which the reader must accept.
TEST(RecordingFile, ReadsPixelsAndMask) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("m.hxf"), hxftest::WellFormed(3, 2, true) + "trailing bytes");
    recordings::Recording r;
    std::string error;
    ASSERT_TRUE(recordings::ReadRecording(dir.File("m.hxf"), &r, &error)) << error;
    EXPECT_EQ(r.width, 3);
    EXPECT_EQ(r.height, 2);
    ASSERT_EQ(r.pixels.size(), 12u);
    ASSERT_EQ(r.mask.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        // Compared exactly, since reading copies the floats' bits and does no arithmetic.
        EXPECT_EQ(r.pixels[2 * k], hxftest::SamplePixel(k).real());
        EXPECT_EQ(r.pixels[2 * k + 1], hxftest::SamplePixel(k).imag());
        EXPECT_EQ(r.mask[k], hxftest::SampleMask(k));
    }
    // Without a mask block: no mask (every pixel valid), not an all-zero one.
    testsupport::WriteFile(dir.File("n.hxf"), hxftest::WellFormed(3, 2, false));
    // r still holds the first file's 6 mask bytes, so the empty mask also shows that a read
    // replaces the whole recording.
    ASSERT_TRUE(recordings::ReadRecording(dir.File("n.hxf"), &r, &error)) << error;
    EXPECT_TRUE(r.mask.empty());
    EXPECT_EQ(r.pixels.size(), 12u);
}

// The mask holds 255 besides 1 and 0 to show that mask bytes come back unchanged and are not
// reduced to 0 or 1.
TEST(RecordingFile, WrittenFilesReadBack) {
    testsupport::TempDir dir;
    recordings::Recording r;
    r.width = 2;
    r.height = 2;
    r.pixels = {1.5f, -2.0f, 0.25f, 3.0f, -1.0f, 0.0f, 7.0f, 8.0f};
    r.mask = {1, 0, 255, 1};
    std::string error;
    ASSERT_TRUE(recordings::WriteRecording(dir.File("w.hxf"), r, &error)) << error;
    // The header, 4 pixels of 8 bytes and 4 mask bytes: 296 in all.
    EXPECT_EQ(testsupport::ReadFile(dir.File("w.hxf")).size(), 260u + 32 + 4);
    recordings::Recording back;
    ASSERT_TRUE(recordings::ReadRecording(dir.File("w.hxf"), &back, &error)) << error;
    EXPECT_EQ(back.pixels, r.pixels);
    EXPECT_EQ(back.mask, r.mask);
    // Never written through a link planted at the name.
    testsupport::WriteFile(dir.File("victim"), "keep");
    ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File("link.hxf").c_str()), 0);
    // Saving to the link's name has to succeed while the file it points to keeps its text.
    ASSERT_TRUE(recordings::WriteRecording(dir.File("link.hxf"), r, &error)) << error;
    EXPECT_EQ(testsupport::ReadFile(dir.File("victim")), "keep");
}

// Each case breaks one rule of the header check, and the exact text shows which rule refused it.
// Where a header breaks several rules, the expected text depends on the order of the checks.
TEST(RecordingFile, RefusesHeadersThatDoNotCoverEveryPixel) {
    struct Case {
        const char* what;
        // The values start with width, height, flags, image bytes and mask bytes; flags of 2
        // announce a mask block.
        Header header;
        std::size_t imageBytes;  // bytes of image block actually in the file
        // Bytes of mask block actually in the file, which may be fewer than the header announces.
        std::size_t maskBytes;
        const char* reason;
    };
    // 40000 x 40000 pixels would need 12.8 billion bytes, more than a 32-bit field can state, so
    // the case gives the field's largest value. The pixel limit is checked before the block's size
    // and supplies the reason.
    const std::uint32_t big = 40000;
    // The case above the limit has 8192 pixels too many and a matching image size, so only the
    // limit can refuse it. The last two are cut short: 260 + 40 = 300 bytes of 324, and 260 + 64 +
    // 3 = 327 of 332.
    const std::vector<Case> cases = {
        {"no pixels", {0, 5, 0, 0, 0, 0}, 0, 0,
         "the header gives a size of 0 x 5 pixels: a recording needs at least one"},
        {"negative", {-3, 5, 0, 0, 0, 0}, 0, 0,
         "the header gives a size of -3 x 5 pixels: a recording needs at least one"},
        {"40000 squared in a short file", {int(big), int(big), 0, 0xffffffffu, 0, 0}, 0, 0,
         "the header claims 40000 x 40000 pixels, more than the 67108864 a recording may have"},
        {"above the pixel limit", {8193, 8192, 0, 8u * 8193 * 8192, 0, 0}, 0, 0,
         "the header claims 8193 x 8192 pixels, more than the 67108864 a recording may have"},
        {"short image block", {4, 2, 0, 60, 0, 0}, 60, 0,
         "the image block holds 60 bytes, but 4 x 2 pixels need 64 (8 a pixel)"},
        {"long image block", {4, 2, 0, 72, 0, 0}, 72, 0,
         "the image block holds 72 bytes, but 4 x 2 pixels need 64 (8 a pixel)"},
        {"short mask block", {4, 2, 2, 64, 7, 0}, 64, 7,
         "the mask block holds 7 bytes, but the image has 8 pixels (1 byte a pixel)"},
        {"file ends in the image", {4, 2, 0, 64, 0, 0}, 40, 0,
         "the file is 300 bytes long, but its header announces 324"},
        {"file ends in the mask", {4, 2, 2, 64, 8, 0}, 64, 3,
         "the file is 327 bytes long, but its header announces 332"},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("r.hxf");
        testsupport::WriteFile(path, hxftest::HeaderBytes(c.header) + std::string(c.imageBytes, '\x01') +
                                         std::string(c.maskBytes, '\x01'));
        recordings::Recording r;
        std::string error;
        EXPECT_FALSE(recordings::ReadRecording(path, &r, &error)) << c.what;
        EXPECT_EQ(error, path + ": " + c.reason) << c.what;
    }
    // The length is tested before the header is decoded, so the reason is the short file and not a
    // size of 0 x 0.
    testsupport::WriteFile(dir.File("h.hxf"), std::string(100, '\0'));
    recordings::Recording r;
    std::string error;
    EXPECT_FALSE(recordings::ReadRecording(dir.File("h.hxf"), &r, &error));
    EXPECT_EQ(error, dir.File("h.hxf") + ": the file is shorter than the 260-byte HXF header");
}

TEST(RecordingFile, RefusesPipesDevicesAndFoldersAtOnce) {
    testsupport::TempDir dir;
    // Nobody opens the other end, so a plain blocking open for reading would wait here for ever.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    recordings::Recording r;
    std::string error;
    EXPECT_FALSE(recordings::ReadRecording(dir.File("fifo"), &r, &error));
    EXPECT_EQ(error, dir.File("fifo") + ": is a FIFO, not a regular file");
    // This device gives zeros without end, so a read would succeed; it has to be refused by its
    // type.
    EXPECT_FALSE(recordings::ReadRecording("/dev/zero", &r, &error));
    EXPECT_EQ(error, "/dev/zero: is a device, not a regular file");
    EXPECT_FALSE(recordings::ReadRecording(dir.Path(), &r, &error));
    EXPECT_EQ(error, dir.Path() + ": is a folder, not a file");
    // One limit for all three refusals, wide enough for a slow machine yet sure to show a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
