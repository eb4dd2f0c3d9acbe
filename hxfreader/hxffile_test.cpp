// The HXF header: where its fields lie and which headers describe buffers that
// can exist.
#include "hxffile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hxftestfile.h"
#include "testsupport.h"

namespace {

TEST(HxfHeader, DecodesTheFiveLittleEndianFields) {
    std::string raw(260, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>(i * 7 + 1);
    hxf::HxfHeader h = hxf::DecodeHeader(reinterpret_cast<const unsigned char*>(raw.data()));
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

    hxftest::Header built{-2, 70000, 0x02, 0x89abcdefu, 0x01020304u, 0xee};
    std::string bytes = hxftest::HeaderBytes(built);
    h = hxf::DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
    EXPECT_EQ(h.width, -2);
    EXPECT_EQ(h.height, 70000);
    EXPECT_EQ(h.flags, 0x02);
    EXPECT_EQ(h.imageBytes, 0x89abcdefu);
    EXPECT_EQ(h.maskBytes, 0x01020304u);
}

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

TEST(HxfHeader, AcceptsBuffersUpTo16BytesPerPixelIn32Bits) {
    // 2^28 - 1 pixels is the most whose complex double output fits 32-bit sizes.
    const std::int32_t most = (1 << 28) - 1;
    struct Case {
        const char* what;
        hxf::HxfHeader header;
        bool usable;
    };
    const Case cases[] = {
        {"empty", Make(0, 0, 0, 0, 0), true},
        {"exact blocks", Make(4, 3, 2, 96, 12), true},
        {"short blocks", Make(4, 3, 2, 1, 0), true},
        {"maskBytes ignored without the flag", Make(4, 3, 0xfd, 96, 0xffffffffu), true},
        {"most pixels, one row", Make(most, 1, 0, 0, 0), true},
        {"most pixels, one column", Make(1, most, 2, 0, static_cast<std::uint32_t>(most)), true},
        {"one pixel too many", Make(1 << 14, 1 << 14, 0, 0, 0), false},
        {"one pixel too many, one row", Make(1 << 28, 1, 0, 0, 0), false},
        {"zero width with huge height", Make(0, INT32_MAX, 0, 0, 0), true},
        {"largest", Make(INT32_MAX, INT32_MAX, 0, 0, 0), false},
        {"negative width", Make(-1, 0, 0, 0, 0), false},
        {"negative height", Make(0, -1, 0, 0, 0), false},
        {"imageBytes over", Make(4, 3, 0, 97, 0), false},
        {"imageBytes over an empty image", Make(0, 3, 0, 1, 0), false},
        {"maskBytes over", Make(4, 3, 2, 96, 13), false},
        {"maskBytes over, other bits set", Make(4, 3, 0xff, 96, 13), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hxf::HeaderIsUsable(c.header), c.usable) << c.what;
    }
}

TEST(HxfFile, ReadsIntoZeroedBuffersOfTheWholeImage) {
    testsupport::TempDir dir;
    hxftest::Header h{3, 2, hxftest::kMaskFlag, 28, 4, 0};
    std::string path = dir.File("a.hxf");
    testsupport::WriteFile(path, hxftest::HeaderBytes(h) + hxftest::ImageBlock(4).substr(0, 28) +
                                     hxftest::MaskBlock(4));
    hxf::HxfImage image;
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
    testsupport::WriteFile(path, hxftest::WellFormed(4, 4, true).substr(0, 300));
    hxf::HxfImage image;
    EXPECT_EQ(hxf::ReadHxf(path.c_str(), &image), hxf::HxfStatus::BadImageRead);
    EXPECT_EQ(image.image, nullptr);
    EXPECT_EQ(image.mask, nullptr);
    EXPECT_EQ(image.pixels, 0u);
    EXPECT_EQ(hxf::ReadHxf(dir.File("missing").c_str(), &image), hxf::HxfStatus::NotFound);
}

}  // namespace
