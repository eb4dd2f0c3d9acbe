// A test helper, shared with the integration tests under tests/: builders of
// HXF file contents for the reader's tests, a 260-byte header with
// the five fields at their offsets, and image and mask blocks of known values.
#ifndef CALIB_HXFREADER_HXFTESTFILE_H
#define CALIB_HXFREADER_HXFTESTFILE_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace hxftest {

constexpr std::size_t kHeaderSize = 260;
constexpr unsigned char kMaskFlag = 2;

struct Header {
    std::int32_t width = 0;
    std::int32_t height = 0;
    unsigned char flags = 0;
    std::uint32_t imageBytes = 0;
    std::uint32_t maskBytes = 0;
    unsigned char filler = 0;  // every byte outside the five fields
};

inline void PutU32(std::string* bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

inline std::string HeaderBytes(const Header& h) {
    std::string bytes(kHeaderSize, static_cast<char>(h.filler));
    PutU32(&bytes, 12, static_cast<std::uint32_t>(h.width));
    PutU32(&bytes, 16, static_cast<std::uint32_t>(h.height));
    bytes[32] = static_cast<char>(h.flags);
    PutU32(&bytes, 44, h.imageBytes);
    PutU32(&bytes, 48, h.maskBytes);
    return bytes;
}

// Image element k in file order.  Every byte of both floats matters (none has a
// short mantissa), so that a float cut anywhere differs from the whole one.
inline std::complex<float> SamplePixel(std::size_t k) {
    return {static_cast<float>(static_cast<double>(k) + 1.0 / 3.0),
            static_cast<float>(-0.7 * static_cast<double>(k) - 1.1)};
}

// Mask byte k in file order.
inline unsigned char SampleMask(std::size_t k) {
    return static_cast<unsigned char>((k * 37 + 11) & 0xff);
}

inline std::string FloatBytes(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    std::string bytes(4, '\0');
    PutU32(&bytes, 0, bits);
    return bytes;
}

// The first count elements of the image block.
inline std::string ImageBlock(std::size_t count) {
    std::string bytes;
    for (std::size_t k = 0; k < count; ++k) {
        bytes += FloatBytes(SamplePixel(k).real());
        bytes += FloatBytes(SamplePixel(k).imag());
    }
    return bytes;
}

inline std::string MaskBlock(std::size_t count) {
    std::string bytes;
    for (std::size_t k = 0; k < count; ++k)
        bytes.push_back(static_cast<char>(SampleMask(k)));
    return bytes;
}

// A well-formed file of width x height pixels, with or without a mask block.
inline std::string WellFormed(std::int32_t width, std::int32_t height, bool mask) {
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    Header h;
    h.width = width;
    h.height = height;
    h.flags = mask ? kMaskFlag : 0;
    h.imageBytes = static_cast<std::uint32_t>(8 * pixels);
    h.maskBytes = mask ? static_cast<std::uint32_t>(pixels) : 0;
    return HeaderBytes(h) + ImageBlock(pixels) + (mask ? MaskBlock(pixels) : std::string());
}

// The float whose first `kept` bytes (0 to 4, in file order) are those of value
// and whose other bytes are 0.
inline float CutFloat(float value, std::uint64_t kept) {
    if (kept >= 4)
        return value;
    std::string bytes = FloatBytes(value);
    for (std::size_t b = static_cast<std::size_t>(kept); b < 4; ++b)
        bytes[b] = '\0';
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
        bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[b])) << (8 * b);
    float cut;
    std::memcpy(&cut, &bits, 4);
    return cut;
}

// What the reader must give for pixel k when the file supplied the first
// imageBytes bytes of the image block: the bytes beyond them read as 0, also
// within a float that the block cuts.
inline std::complex<double> ExpectedPixel(std::size_t k, std::uint64_t imageBytes) {
    auto part = [&](std::uint64_t start, float value) {
        return start >= imageBytes ? 0.0f : CutFloat(value, imageBytes - start);
    };
    return {part(8 * k, SamplePixel(k).real()), part(8 * k + 4, SamplePixel(k).imag())};
}

inline unsigned char ExpectedMask(std::size_t k, std::uint64_t maskBytes) {
    return k < maskBytes ? SampleMask(k) : 0;
}

// A path of exactly length characters below folder (length must exceed the
// folder's path by a few characters): its folders are created, the file is not.
inline std::string LongPath(const std::string& folder, std::size_t length) {
    std::string path = folder;
    while (path.size() + 1 < length) {
        std::size_t room = length - path.size() - 1;
        // Keep every component within the usual 255-byte limit, and leave at least
        // two characters for the file name after a folder.
        std::size_t take = room > 200 ? 150 : room;
        std::string component(take, 'n');
        path += "/" + component;
        if (path.size() < length)
            std::filesystem::create_directories(path);
    }
    return path;
}

}  // namespace hxftest

#endif
