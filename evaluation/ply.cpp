/*
 * Turns per-pixel image data into a binary point cloud and saves it. PixelSizePoints can make the
 * coordinates, with NaN marking pixels without a height; PlyBytes leaves out pixels whose z is not
 * finite and serializes the rest, and WritePly hands the finished bytes to replacefile. The whole
 * file is built in memory before any of it is saved.
 */
#include "ply.h"

#include "replacefile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace evaluation {

namespace {

// Shifting out the low byte first gives little-endian output on any host: 1.0f, bits 0x3f800000,
// becomes 00 00 80 3f.
void PutFloat(std::string* out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>((bits >> (8 * i)) & 0xffu));
}

}  // namespace

bool IsPlyPath(const std::string& path) {
    if (path.size() < 4)
        return false;
    std::string end = path.substr(path.size() - 4);
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
    // which a plain char may hold.
    for (char& c : end)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".ply";
}

std::vector<float> PixelSizePoints(std::size_t rows, std::size_t cols,
                                   const std::vector<float>& heights, double sx, double sy) {
    // Skipped pixels keep NaN in all three coordinates, and PlyBytes later drops them by their z.
    std::vector<float> xyz(3 * rows * cols, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            if (!std::isfinite(heights[i]))
                continue;
            xyz[3 * i] = static_cast<float>(static_cast<double>(c) * sx);
            // With 3 rows, row 0 gets y = 2 * sy and row 2 gets 0; r < rows keeps the unsigned
            // difference from wrapping.
            xyz[3 * i + 1] = static_cast<float>(static_cast<double>(rows - 1 - r) * sy);
            xyz[3 * i + 2] = heights[i];
        }
    }
    return xyz;
}

// When sigma is set, outOfRange must be set too, as it is read for each point written.
std::string PlyBytes(const Cloud& cloud, std::size_t* vertices) {
    const std::size_t pixels = cloud.rows * cloud.cols;
    auto included = [&](std::size_t i) { return std::isfinite(cloud.xyz[3 * i + 2]); };
    // The grey's scale: the 99th percentile of the points' modulation.
    double scale = 0.0;
    if (cloud.modulation != nullptr) {
        std::vector<float> m;
        for (std::size_t i = 0; i < pixels; ++i) {
            if (included(i) && std::isfinite(cloud.modulation[i]))
                m.push_back(cloud.modulation[i]);
        }
        if (!m.empty()) {
            // The rank rounds down without interpolation: 200 values give 199 * 99 / 100 = 197,
            // and a single value gives 0.
            const std::size_t rank = (m.size() - 1) * 99 / 100;
            std::nth_element(m.begin(), m.begin() + static_cast<long>(rank), m.end());
            scale = m[rank];
        }
    }
    // The body comes first because the header must state the number of vertices, known only after
    // the loop.
    std::string body;
    std::size_t count = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        if (!included(i))
            continue;
        for (int k = 0; k < 3; ++k)
            PutFloat(&body, cloud.xyz[3 * i + static_cast<std::size_t>(k)]);
        float quality = 1.0f;
        unsigned char grey = 255;
        if (cloud.modulation != nullptr) {
            quality = cloud.modulation[i];
            // A modulation of 50 at scale 100 gives 127.5, rounded to 128. Points above the scale
            // are clamped to 255; a non-finite modulation or a scale of 0 gives black.
            const double g = scale > 0 && std::isfinite(quality) ? 255.0 * quality / scale : 0.0;
            grey = static_cast<unsigned char>(std::lround(std::clamp(g, 0.0, 255.0)));
        }
        body.append(3, static_cast<char>(grey));
        // Vertices have no separators, so the bytes here must match the header's properties in
        // order and size: 19 a vertex, or 24 with sigma.
        if (cloud.sigma != nullptr) {
            PutFloat(&body, 1.0f / cloud.sigma[i]);
            PutFloat(&body, cloud.sigma[i]);
            body.push_back(static_cast<char>(cloud.outOfRange[i] ? 1 : 0));
        } else {
            PutFloat(&body, quality);
        }
        ++count;
    }
    *vertices = count;
    std::string header = "ply\nformat binary_little_endian 1.0\n";
    for (const std::string& comment : cloud.comments)
        header += "comment " + comment + "\n";
    // Three 20-digit numbers, the longest a 64-bit size_t can give, need 95 characters and the
    // NUL, exactly 96; longer text needs a larger buffer.
    char sizes[96];
    std::snprintf(sizes, sizeof sizes, "comment %zu x %zu pixels\nelement vertex %zu\n",
                  cloud.cols, cloud.rows, count);
    header += sizes;
    header +=
        "property float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        "property float quality\n";
    if (cloud.sigma != nullptr)
        header += "property float sigma\nproperty uchar out_of_range\n";
    header += "end_header\n";
    return header + body;
}

bool WritePly(const std::string& path, const Cloud& cloud, std::string* error) {
    std::size_t vertices = 0;
    const std::string bytes = PlyBytes(cloud, &vertices);
    return replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), bytes.data(),
                                  bytes.size(), error);
}

}  // namespace evaluation
