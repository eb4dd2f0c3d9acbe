// Point clouds as binary little-endian PLY files: one float vertex (x, y, z)
// per pixel with a finite height, readable by the usual point-cloud viewers.
#ifndef CALIB_TOOLS_COFTOOL_PLY_H
#define CALIB_TOOLS_COFTOOL_PLY_H

#include <cstddef>
#include <string>
#include <vector>

namespace coftool {

// True for a path ending in ".ply" (any letter case).
bool IsPlyPath(const std::string& path);

// The file's bytes: a vertex (c * sx, r * sy, heights[r * cols + c]) for
// every pixel whose height is finite (masked pixels hold NaN), in row-major
// order.  *vertices receives their count.
std::string PlyBytes(std::size_t rows, std::size_t cols, const float* heights,
                     double sx, double sy, std::size_t* vertices);

bool WritePly(const std::string& path, std::size_t rows, std::size_t cols,
              const float* heights, double sx, double sy, std::string* error);

}  // namespace coftool

#endif
