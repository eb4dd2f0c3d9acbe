// The coefficient file: a 24-byte little-endian header followed by the
// coefficient matrices, each width x height 32-bit floats, row-major.
//
//   offset  0  "COF" and one padding byte (0)
//   offset  4  version (1)
//   offset  8  number of matrices
//   offset 12  width (columns)
//   offset 16  height (rows)
//   offset 20  element size (4)
//   offset 24  matrix 0, matrix 1, ...  (matrix k holds the coefficient of phase^k)
//
// All integers are signed 32-bit.
#ifndef CALIB_TABLEBUILDER_COEFFICIENTFILE_H
#define CALIB_TABLEBUILDER_COEFFICIENTFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace coefficientfile {

constexpr int kHeaderSize = 24;
constexpr std::int32_t kVersion = 1;
constexpr std::int32_t kElementSize = 4;
// Permission of a new file: owner read (0x100) and write (0x80).
constexpr int kFileMode = 0x180;

struct Header {
    std::int32_t version = kVersion;
    std::int32_t matrixCount = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t elementSize = kElementSize;
};

// The 24 header bytes for header.
void EncodeHeader(const Header& header, unsigned char bytes[kHeaderSize]);

// Reads a header back; false when the bytes do not start with "COF".
bool DecodeHeader(const unsigned char bytes[kHeaderSize], Header* header);

// Writes the header and the matrices (each width * height floats) to path,
// through replacefile::Save with a new file's mode kFileMode: path holds either
// its earlier content or the whole new one wherever the file system allows
// that; an existing file keeps its mode, owner and links, a symbolic link is
// written through, and a file that may not be written is left alone.  On
// failure returns false and describes the cause in error.
bool Write(const char* path, const Header& header, const std::vector<float*>& matrices,
           std::string* error);

}  // namespace coefficientfile

#endif
