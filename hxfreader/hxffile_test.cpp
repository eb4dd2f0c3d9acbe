// The HXF header: where its fields lie and which headers describe buffers that
// can exist.
#include "hxffile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hxftestfile.h"
#include "testsupport.h"

namespace {

// Fills the header with a pattern that does not repeat within 256 bytes, so a field taken from a
// wrong offset shows up. Bytes 12 to 15 are 0x55, 0x5c, 0x63 and 0x6a, which makes width
// 0x6a635c55.
TEST(HxfHeader, DecodesTheFiveLittleEndianFields) {
    std::string raw(260, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>(i * 7 + 1);
    hxf::HxfHeader h = hxf::DecodeHeader(reinterpret_cast<const unsigned char*>(raw.data()));
    // Computes the expected value from the raw bytes, independently of the decoder under test.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at + 3])) << 24;
    };
    EXPECT_EQ(static_cast<std::uint32_t>(h.width), u32(12));
    EXPECT_EQ(static_cast<std::uint32_t>(h.height), u32(16));
    EXPECT_EQ(h.flags, static_cast<unsigned char>(raw[32]));
    EXPECT_EQ(h.imageBytes, u32(44));
    EXPECT_EQ(h.maskBytes, u32(48));

    // Fixed values complement the pattern: -2 checks the sign, 70000 needs more than 16 bits,
    // 0x89abcdef has its top bit set but must stay positive, and the 0xee filler must not leak
    // into any field.
    hxftest::Header built{-2, 70000, 0x02, 0x89abcdefu, 0x01020304u, 0xee};
    std::string bytes = hxftest::HeaderBytes(built);
    h = hxf::DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
    EXPECT_EQ(h.width, -2);
    EXPECT_EQ(h.height, 70000);
    EXPECT_EQ(h.flags, 0x02);
    EXPECT_EQ(h.imageBytes, 0x89abcdefu);
    EXPECT_EQ(h.maskBytes, 0x01020304u);
}

// Sets the fields directly, so that the checks are tested apart from DecodeHeader.
hxf::HxfHeader Make(std::int32_t width, std::int32_t height, unsigned char flags,
                    std::uint32_t imageBytes, std::uint32_t maskBytes) {
    hxf::HxfHeader h;
    h.width = width;
    h.height = height;
    h.flags = flags;
    h.imageBytes = imageBytes;
    h.maskBytes = maskBytes;
    return h;
}

TEST(HxfHeader, IsRefusedOnlyForWhatItCannotDescribe) {
    struct Case {
        const char* what;
        hxf::HxfHeader header;
        bool usable;
        bool fits;  // on every host: in 32 bits at most 2^28 - 1 pixels
    };
    // At 16 bytes a pixel this takes 2^32 - 16 bytes, the last multiple of 16 that a 32-bit size_t
    // holds; one more pixel would need 2^32.
    const std::int32_t most32 = (1 << 28) - 1;
    // The 16384 x 16384 case has 2^28 pixels, just past that limit, so its answer depends on the
    // width of size_t.
    const bool wide = sizeof(std::size_t) >= 8;
    // The flag bytes differ in the mask bit alone: 0xfd has it clear, so a huge maskBytes is
    // accepted, while 0xff has it set, so 13 mask bytes for 12 pixels are refused.
    const Case cases[] = {
        {"empty", Make(0, 0, 0, 0, 0), true, true},
        {"exact blocks", Make(4, 3, 2, 96, 12), true, true},
        {"short blocks", Make(4, 3, 2, 1, 0), true, true},
        {"maskBytes ignored without the flag", Make(4, 3, 0xfd, 96, 0xffffffffu), true, true},
        {"most pixels of 32-bit hosts", Make(1, most32, 2, 0, static_cast<std::uint32_t>(most32)),
         true, true},
        {"16384 x 16384", Make(1 << 14, 1 << 14, 0, 0x80000000u, 0), true, wide},
        {"zero width with huge height", Make(0, INT32_MAX, 0, 0, 0), true, true},
        {"largest", Make(INT32_MAX, INT32_MAX, 2, 0xffffffffu, 0xffffffffu), true, false},
        {"negative width", Make(-1, 0, 0, 0, 0), false, true},
        {"negative height", Make(0, -1, 0, 0, 0), false, true},
        {"imageBytes over", Make(4, 3, 0, 97, 0), false, true},
        {"imageBytes over an empty image", Make(0, 3, 0, 1, 0), false, true},
        {"maskBytes over", Make(4, 3, 2, 96, 13), false, true},
        {"maskBytes over, other bits set", Make(4, 3, 0xff, 96, 13), false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hxf::HeaderIsUsable(c.header), c.usable) << c.what;
        // BuffersFit is defined for usable headers only, so the fits value in the refused rows is
        // never compared.
        if (c.usable) {
            EXPECT_EQ(hxf::BuffersFit(c.header), c.fits) << c.what;
        }
    }
}

TEST(HxfFile, AFileShorterThanItsBlocksIsRefusedBeforeAnythingIsAllocated) {
    // Buffers of 2^40 pixels (8 TB of image) cannot be made: a status other than
    // NoMemory shows that none was asked for.
    const std::int32_t big = 1 << 20;
    struct Case {
        const char* what;
        hxftest::Header header;
        std::size_t fileBytes;  // after the header
        hxf::HxfStatus status;
    };
    // Each short case lacks as little as one byte: 4095 of 4096 for the image, and 99 of 100 for
    // the mask once the image is counted. The last file does hold its 16 bytes, so it passes the
    // length check and is stopped by BuffersFit instead.
    const Case cases[] = {
        {"image claimed, header only", {big, big, 0, 4096, 0, 0}, 0, hxf::HxfStatus::BadImageRead},
        {"image one byte short", {big, big, 0, 4096, 0, 0}, 4095, hxf::HxfStatus::BadImageRead},
        {"mask claimed beyond the image",
         {big, big, hxftest::kMaskFlag, 4096, 100, 0},
         4096 + 99,
         hxf::HxfStatus::BadMaskRead},
        {"huge and complete, on no host",
         {INT32_MAX, INT32_MAX, 0, 16, 0, 0},
         16,
         hxf::HxfStatus::NoMemory},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("claims.hxf");
        // Only the length of the filler matters, since these files are refused before their blocks
        // are read.
        testsupport::WriteFile(path,
                               hxftest::HeaderBytes(c.header) + std::string(c.fileBytes, 'x'));
        hxf::HxfImage image;
        EXPECT_EQ(hxf::ReadHxf(path.c_str(), &image), c.status);
        EXPECT_EQ(image.image, nullptr);
    }
}

// Both blocks are shorter than the 3 x 2 image. The 28 image bytes hold three whole pixels and the
// real part of the fourth; its imaginary part and the last two pixels must read as 0, as must the
// last two mask bytes.
TEST(HxfFile, ReadsIntoZeroedBuffersOfTheWholeImage) {
    testsupport::TempDir dir;
    hxftest::Header h{3, 2, hxftest::kMaskFlag, 28, 4, 0};
    std::string path = dir.File("a.hxf");
    // The mask starts right after byte 28 of the image block, so reading too much or too little of
    // the image would also spoil the mask.
    testsupport::WriteFile(path, hxftest::HeaderBytes(h) + hxftest::ImageBlock(4).substr(0, 28) +
                                     hxftest::MaskBlock(4));
    hxf::HxfImage image;
    // Must stop the test on failure, because the loop below indexes the buffers.
    ASSERT_EQ(hxf::ReadHxf(path.c_str(), &image), hxf::HxfStatus::Ok);
    ASSERT_EQ(image.pixels, 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(image.image[2 * k], hxftest::ExpectedPixel(k, 28).real()) << k;
        EXPECT_EQ(image.image[2 * k + 1], hxftest::ExpectedPixel(k, 28).imag()) << k;
        EXPECT_EQ(image.mask[k], hxftest::ExpectedMask(k, 4)) << k;
    }
}

TEST(HxfFile, LeavesNothingBehindOnFailure) {
    testsupport::TempDir dir;
    std::string path = dir.File("a.hxf");
    // The whole file would have 260 + 128 + 16 = 404 bytes. Cut to 300 it keeps 40 of the 128
    // image bytes and no mask; the image is checked first, so its status is the one returned.
    testsupport::WriteFile(path, hxftest::WellFormed(4, 4, true).substr(0, 300));
    hxf::HxfImage image;
    EXPECT_EQ(hxf::ReadHxf(path.c_str(), &image), hxf::HxfStatus::BadImageRead);
    EXPECT_EQ(image.image, nullptr);
    EXPECT_EQ(image.mask, nullptr);
    EXPECT_EQ(image.pixels, 0u);
    EXPECT_EQ(hxf::ReadHxf(dir.File("missing").c_str(), &image), hxf::HxfStatus::NotFound);
}

}  // namespace
