// Point clouds as binary little-endian PLY files, one vertex per pixel with a
// finite height, readable by the usual point-cloud viewers.  Every cloud we
// write has the same vertex:
//
//   float x, y, z                  the point (mm in a metric cloud)
//   uchar red, green, blue         grey from the modulation, red = green = blue
//   float quality                  higher is better: the modulation
//
// A cloud with the heights' uncertainty has two more, and its quality is
// 1 / sigma:
//
//   float sigma                    the height's standard uncertainty (mm)
//   uchar out_of_range             1 where the phase lies outside the planes' range
//
// The grey is 255 * modulation / M, at most 255, M the 99th percentile of the
// cloud's modulation; without a modulation map every point is 255 with
// quality 1.
#ifndef CALIB_TOOLS_COFTOOL_PLY_H
#define CALIB_TOOLS_COFTOOL_PLY_H

#include <cstddef>
#include <string>
#include <vector>

namespace evaluation {

// True for a path ending in ".ply" (any letter case).
bool IsPlyPath(const std::string& path);

// The points of a rows x columns image: xyz holds 3 floats a pixel (row-major),
// a pixel whose z is not finite is left out; modulation (may be null) holds
// one a pixel.  comments are header lines "comment TEXT".
struct Cloud {
    std::size_t rows = 0;
    std::size_t cols = 0;
    const float* xyz = nullptr;
    const float* modulation = nullptr;
    const float* sigma = nullptr;                // may be null; then also outOfRange
    const unsigned char* outOfRange = nullptr;
    std::vector<std::string> comments;
};

// The points of the fixed pixel size: x = column * sx, y = (rows - 1 - row) * sy
// (y up the image, so that x, y and the height are right-handed), z = height.
std::vector<float> PixelSizePoints(std::size_t rows, std::size_t cols,
                                   const std::vector<float>& heights, double sx, double sy);

// The file's bytes; *vertices receives their count.
std::string PlyBytes(const Cloud& cloud, std::size_t* vertices);

bool WritePly(const std::string& path, const Cloud& cloud, std::string* error);

}  // namespace evaluation

#endif
