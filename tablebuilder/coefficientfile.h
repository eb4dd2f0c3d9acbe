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
// All integers are signed 32-bit.  This is the one codec of the file: the
// Mirelund entry writes it, coftool reads it.  (tools/python/cof.py and
// tools/octave/readcof.m are written on their own, as independent checks.)
#ifndef CALIB_TABLEBUILDER_COEFFICIENTFILE_H
#define CALIB_TABLEBUILDER_COEFFICIENTFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replacefile.h"

namespace tablebuilder {

namespace coefficientfile {

constexpr int kHeaderSize = 24;
constexpr std::int32_t kVersion = 1;
constexpr std::int32_t kElementSize = 4;
// The most matrices (coefficients of a pixel's polynomial) a usable file has.
constexpr std::int32_t kMostMatrices = 4096;
// Permission of a new file: owner read (0x100) and write (0x80).
constexpr int kFileMode = 0x180;

struct Header {
    std::int32_t version = kVersion;
    std::int32_t matrixCount = 0;
    std::int32_t width = 0;   // columns
    std::int32_t height = 0;  // rows
    std::int32_t elementSize = kElementSize;
    unsigned char padding = 0;  // byte 3: written as 0, shown as read
};

// The 24 header bytes for header.
void EncodeHeader(const Header& header, unsigned char bytes[kHeaderSize]);

// Decodes the first 24 bytes and checks the magic letters, the version, the
// element size, that the sizes are not negative and that matrixCount is at
// most kMostMatrices.  On success *contentBytes
// is the length the header announces (24 + 4 * matrixCount * width * height);
// false, with error set, when the header is unusable or that length does not
// fit the address space.
bool DecodeHeader(const unsigned char bytes[kHeaderSize], Header* header,
                  std::uint64_t* contentBytes, std::string* error);

// A coefficient file read whole.
struct Table {
    Header header;
    std::uint64_t fileBytes = 0;      // the file's length on disk
    std::uint64_t trailingBytes = 0;  // bytes after the last matrix, ignored
    std::vector<float> values;        // all matrices one after another

    int MatrixCount() const { return header.matrixCount; }
    int Width() const { return header.width; }
    int Height() const { return header.height; }
    std::size_t MatrixElements() const {
        return static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height);
    }
    const float* Matrix(int k) const { return values.data() + k * MatrixElements(); }
};

// Reads a coefficient file.  The header and the file's length are checked
// before anything is allocated from them: a file shorter than its header
// announces is refused; bytes beyond the announced length (left behind when a
// shorter table was saved over a longer file) are counted and ignored.
bool Read(const std::string& path, Table* table, std::string* error);

// Writes the header and the matrices (each width * height floats) to path,
// through replacefile::Save with a new file's mode kFileMode: path holds either
// its earlier content or the whole new one wherever the file system allows
// that; an existing file keeps its mode, owner and links, a symbolic link is
// written through, and a file that may not be written is left alone.  On
// failure returns false and describes the cause in error.
class Draft;
bool Write(const char* path, const Header& header, const std::vector<float*>& matrices,
           std::string* error, Draft* draft = nullptr);

// The file of a later Write of these matrices to path, written while they are
// being made: the rows of every matrix as they become final (a
// replacefile::Draft, which nobody sees before the Write).  Where no draft can
// be made, Begin returns false and Write works as without.  A Write of other
// matrices, or before every row is done, drops the draft.
class Draft {
  public:
    bool Begin(const char* path, const Header& header, const std::vector<float*>& matrices);
    bool Active() const { return file.Active(); }
    // Rows 0 .. rows-1 of every matrix are final; rows only grows.
    void RowsDone(int rows);

  private:
    friend bool Write(const char* path, const Header& header, const std::vector<float*>& matrices,
                      std::string* error, Draft* draft);
    replacefile::Draft file;
    std::string path;
    Header header;
    std::vector<float*> matrices;
    int rowsDone = 0;
};

}  // namespace coefficientfile

}  // namespace tablebuilder

#endif
