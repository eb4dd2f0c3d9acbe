/*
 * Turns a grid of heights into a binary PLY point cloud. PlyBytes builds the whole file in memory,
 * with PutFloat encoding each coordinate, and WritePly hands the finished bytes to SaveBytes,
 * whose result it returns.
 */
#include "ply.h"

#include "replacefile.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace coftool {

namespace {

void PutFloat(std::string* out, float value) {
    // Shifting the bits out lowest byte first gives little-endian output on any host: 1.0f is
    // 0x3f800000 and becomes 00 00 80 3f.
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>((bits >> (8 * i)) & 0xffu));
}

}  // namespace

bool IsPlyPath(const std::string& path) {
    // Without this test the unsigned size() - 4 would wrap round for shorter paths and substr
    // would throw.
    if (path.size() < 4)
        return false;
    std::string end = path.substr(path.size() - 4);
    for (char& c : end)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".ply";
}

std::string PlyBytes(std::size_t rows, std::size_t cols, const float* heights,
                     double sx, double sy, std::size_t* vertices) {
    // The vertices are built before the header, which has to state how many there are.
    std::string body;
    std::size_t count = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const float z = heights[r * cols + c];
            // Infinities are left out as well as NaN, so the vertex count can be below rows *
            // cols.
            if (!std::isfinite(z))
                continue;
            PutFloat(&body, static_cast<float>(static_cast<double>(c) * sx));
            PutFloat(&body, static_cast<float>(static_cast<double>(r) * sy));
            PutFloat(&body, z);
            ++count;
        }
    }
    *vertices = count;
    char sizes[160];
    // With 20-digit counts and nine-digit sizes the text stays below 160 characters, so nothing is
    // cut off.
    std::snprintf(sizes, sizeof sizes,
                  "comment pixel size %.9g x %.9g, %zu x %zu pixels\nelement vertex %zu\n", sx, sy,
                  cols, rows, count);
    std::string header = std::string("ply\nformat binary_little_endian 1.0\n") +
                         "comment heights from a phase map and a coefficient file\n" + sizes +
                         "property float x\nproperty float y\nproperty float z\nend_header\n";
    return header + body;
}

bool WritePly(const std::string& path, std::size_t rows, std::size_t cols,
              const float* heights, double sx, double sy, std::string* error) {
    std::size_t vertices = 0;
    const std::string bytes = PlyBytes(rows, cols, heights, sx, sy, &vertices);
    return replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), bytes.data(),
                                  bytes.size(), error);
}

}  // namespace coftool
