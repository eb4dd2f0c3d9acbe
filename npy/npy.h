// NumPy .npy files (format version 1.0): little-endian float32, float64,
// complex128, uint8 and bool arrays of any rank, in C or Fortran order.
#ifndef CALIB_TOOLS_NPY_H
#define CALIB_TOOLS_NPY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace npy {

enum class DType { Float32, Float64, Complex128, Uint8, Bool };

std::size_t ElementSize(DType type);
const char* Descr(DType type);  // "<f4", "<f8", "<c16", "|u1", "|b1"

struct Array {
    DType type = DType::Float64;
    std::vector<std::size_t> shape;
    bool fortranOrder = false;
    std::vector<unsigned char> data;  // element bytes in the stated order

    std::size_t ElementCount() const;
};

// The prefix and header dictionary of a file of array's type, shape and order
// (its data not used), padded as the format asks.
std::string EncodeHeader(const Array& array);

// Writes array to path; false with error set on failure.
bool Write(const std::string& path, const Array& array, std::string* error);

// The longest header dictionary read (format versions 2 and 3).
constexpr std::size_t kMostHeaderBytes = std::size_t(1) << 20;

// Decodes the header at the start of a file of fileBytes bytes, of which the
// first 'available' are at bytes: *array gets the type, shape and order (no
// data) and *dataOffset where the elements start.  Refuses what Read refuses.
bool DecodeHeader(const unsigned char* bytes, std::size_t available, std::uint64_t fileBytes,
                  const std::string& path, Array* array, std::size_t* dataOffset,
                  std::string* error);

// Reads path; refuses files whose header is malformed, whose type is not one of
// the five above, or whose length does not match the header.
bool Read(const std::string& path, Array* array, std::string* error);

}  // namespace npy

#endif
