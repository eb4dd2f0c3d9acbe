// Point clouds read from files: the rows x columns x 3 arrays of metric
// clouds (.npy, NaN where a pixel has no point), N x 3 arrays (.npy; of an
// N x K array with K > 3 the first three columns), and PLY files (ASCII or
// binary little-endian, the vertices' x, y and z of any numeric type).
#ifndef CALIB_ACCEPTANCE_CLOUDINPUT_H
#define CALIB_ACCEPTANCE_CLOUDINPUT_H

#include <cstddef>
#include <string>
#include <vector>

#include "artefactfits.h"

namespace acceptance {

// Files larger than this are refused before they are read.
constexpr unsigned long long kMostCloudBytes = 1ull << 32;

struct Cloud {
    std::vector<Point> points;  // row-major for an organised cloud
    std::size_t rows = 0;       // 0 for a list of points
    std::size_t cols = 0;
};

// By the file's ending: .npy or .ply (any letter case).  False with the
// reason when the file is not a regular file, not one of the forms above, or
// damaged.
bool ReadCloud(const std::string& path, Cloud* cloud, std::string* error);

// Writes the points at the indices of each set of `which` as one float64 .npy
// array: N x 4 (x, y, z and the set's index from 0) when labelled, else N x 3.
bool WriteUsedPoints(const std::string& path, const std::vector<Point>& points,
                     const std::vector<std::vector<std::size_t>>& which, bool labelled,
                     std::string* error);

}  // namespace acceptance

#endif
