// Image-sized maps (phase, height, error, mask) read from and written to
// NumPy .npy files and TIFF files, chosen by the file ending.
#ifndef CALIB_TOOLS_COFTOOL_MAPS_H
#define CALIB_TOOLS_COFTOOL_MAPS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mapfiles {

enum class MapFormat { Unknown, Npy, Tiff };

// The largest maps read: rows and columns each at most kMostMapSide, and a
// TIFF page at most kMostTiffPixels pixels (8192 x 8192), refused before it is
// decoded.
constexpr std::size_t kMostMapSide = std::size_t(1) << 20;
constexpr std::uint64_t kMostTiffPixels = std::uint64_t(1) << 26;

// ".npy" -> Npy, ".tif"/".tiff" -> Tiff (any letter case), else Unknown.
MapFormat MapFormatOf(const std::string& path);

// A rows x columns map, row-major (element r * cols + c).
struct Map {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;
};

// Reads one map.  .npy: a 2-D float32, float64, uint8 or bool array (C or
// Fortran order); a 3-D array is a stack from which 'page' picks one slice.
// TIFF: one single-sample page of 32/64-bit floats or 8/16-bit unsigned
// integers; 'page' picks the directory of a multi-page file.
bool ReadMap(const std::string& path, std::size_t page, Map* map, std::string* error);

// As ReadMap for page 0, but a .npy file must hold a 2-D array.
bool ReadSingleMap(const std::string& path, Map* map, std::string* error);

// Writes a stack of equally sized maps as 32-bit floats: one (pages, rows,
// cols) array in a .npy file, or one page each in a TIFF file.  A single map
// is written as a 2-D .npy array when 'asStack' is false.
// A TIFF file carries 'description' (where the maps came from) in its image
// description; a .npy file has no room for it.
bool WriteMaps(const std::string& path, std::size_t rows, std::size_t cols,
               const std::vector<const float*>& pages, bool asStack, std::string* error,
               const std::string& description = "");

// Convenience: one map as a 2-D .npy array or a one-page TIFF.
bool WriteMap(const std::string& path, std::size_t rows, std::size_t cols, const float* values,
              std::string* error, const std::string& description = "");

}  // namespace mapfiles

#endif
