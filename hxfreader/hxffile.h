// Reading of HXF files: a 260-byte header, a block of complex single-precision
// pixels (real, imaginary) in row-major order, and an optional byte mask.
#ifndef CALIB_HXFREADER_HXFFILE_H
#define CALIB_HXFREADER_HXFFILE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace hxf {

constexpr int kHeaderSize = 260;
constexpr unsigned char kMaskFlag = 2;

struct HxfHeader {
    std::int32_t width = 0;
    std::int32_t height = 0;
    unsigned char flags = 0;
    std::uint32_t imageBytes = 0;
    std::uint32_t maskBytes = 0;
};

// Takes the five fields out of the raw 260 header bytes (little-endian).
HxfHeader DecodeHeader(const unsigned char* raw);

enum class HxfStatus {
    Ok,
    NotFound,       // the open failed
    BadHeaderRead,  // fewer than 260 header bytes
    InvalidHeader,  // sizes that are negative, or blocks longer than their buffers
    NoMemory,       // buffers (or the host's outputs) that cannot be allocated
    BadImageRead,   // fewer than imageBytes image bytes
    BadMaskRead,    // fewer than maskBytes mask bytes
};

struct FreeDeleter {
    void operator()(void* block) const;
};

// What a successful read gives: the image as width*height interleaved float
// pairs (row-major) and the mask as width*height bytes, zero where the file
// gives nothing.
struct HxfImage {
    HxfHeader header;
    std::size_t pixels = 0;
    std::unique_ptr<float[], FreeDeleter> image;  // 2 * pixels floats
    std::unique_ptr<unsigned char[], FreeDeleter> mask;
};

// Checks that a header describes an image: no negative size, no block longer
// than its buffer (8 bytes a pixel for the image, 1 for the mask).
bool HeaderIsUsable(const HxfHeader& header);

// Checks that this platform's sizes can hold the buffers of a usable header and
// the host's outputs made from them (a complex double matrix, 16 bytes a pixel).
bool BuffersFit(const HxfHeader& header);

// Reads the file at path.  A regular file shorter than its header's blocks is
// refused before anything is allocated, as the reads would be.  On any failure
// everything is released and image is left empty.
HxfStatus ReadHxf(const char* path, HxfImage* image);

// The reader's message for a failed read, a format with one %s for the file
// name: "HXF file not found: %s", "Problem reading header from HXF file: %s", ...
const char* StatusMessage(HxfStatus status);

}  // namespace hxf

#endif
