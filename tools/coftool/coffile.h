// The coefficient file: a 24-byte little-endian header ("COF", one padding
// byte, then version, matrixCount, width, height and elementSize as signed
// 32-bit integers) followed by matrixCount matrices of width x height 32-bit
// floats, row-major.  Matrix k holds the coefficient of phase^k of every
// pixel's phase-to-height polynomial.
#ifndef CALIB_TOOLS_COFTOOL_COFFILE_H
#define CALIB_TOOLS_COFTOOL_COFFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace coftool {

constexpr std::size_t kCofHeaderSize = 24;
constexpr std::int32_t kCofVersion = 1;
constexpr std::int32_t kCofElementSize = 4;
// The most matrices (coefficients of a pixel's polynomial) a usable file has.
constexpr std::int32_t kCofMostMatrices = 4096;

struct CofHeader {
    unsigned char padding = 0;
    std::int32_t version = kCofVersion;
    std::int32_t matrixCount = 0;
    std::int32_t width = 0;   // columns
    std::int32_t height = 0;  // rows
    std::int32_t elementSize = kCofElementSize;
};

// Decodes the first 24 bytes and checks the magic letters, the version, the
// element size, that the sizes are not negative and that matrixCount is at
// most kCofMostMatrices.  On success *contentBytes
// is the length the header announces (24 + 4 * matrixCount * width * height);
// false, with error set, when the header is unusable or that length does not
// fit the address space.
bool DecodeCofHeader(const unsigned char* bytes, CofHeader* header, std::uint64_t* contentBytes,
                     std::string* error);
void EncodeCofHeader(const CofHeader& header, unsigned char* bytes);

struct CoefficientTable {
    CofHeader header;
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
bool ReadCof(const std::string& path, CoefficientTable* table, std::string* error);

// Writes header (matrixCount, width, height taken from it) and values, which
// must hold matrixCount * width * height elements.  Replaces an existing file.
bool WriteCof(const std::string& path, const CofHeader& header, const std::vector<float>& values,
              std::string* error);

}  // namespace coftool

#endif
