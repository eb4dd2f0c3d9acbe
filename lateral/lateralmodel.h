// The lateral model: for every camera pixel the straight line that its viewing
// ray follows in the board's frame, X(Z) = a + b Z and Y(Z) = c + d Z, so that a
// height Z from a coefficient table becomes the metric point (X, Y, Z).
//
// The frame is the calibration board's, in millimetres: the origin at the
// board's first inner corner, X along the first corner direction, Y along the
// second, Z the height as the tables give it (up, toward the camera); it is
// right-handed.
//
// The file (this is its one codec), little-endian:
//
//   offset  0  "FCLATMDL"                     8 bytes
//   offset  8  version (1)                    int32
//   offset 12  width, height (pixels)         int32, int32
//   offset 20  board corners C, R             int32, int32
//   offset 28  number of board heights N      int32
//   offset 32  square side (mm)               float64
//   offset 40  corner reprojection rms (px)   float64
//   offset 48  fit residual rms (mm)          float64
//   offset 56  the N board heights (mm)       N float64
//   then       length L of the frame's note   int32, then L bytes of text
//   then       the matrices a, b, c, d        each width x height float32, row-major
#ifndef CALIB_LATERAL_LATERALMODEL_H
#define CALIB_LATERAL_LATERALMODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lateral {

constexpr char kMagic[8] = {'F', 'C', 'L', 'A', 'T', 'M', 'D', 'L'};
constexpr std::int32_t kVersion = 1;
// The largest model read: as the maps (2^20 rows or columns) and at most 2^28
// pixels; at most 1000 board heights and a note of at most 4096 bytes.
constexpr std::int32_t kMostSide = 1 << 20;
constexpr std::uint64_t kMostPixels = std::uint64_t(1) << 28;
constexpr std::int32_t kMostHeights = 1000;
constexpr std::int32_t kMostNote = 4096;

// The note every model carries about its frame.
extern const char kFrameNote[];

struct Model {
    int width = 0;   // columns
    int height = 0;  // rows
    int boardColumns = 0;
    int boardRows = 0;
    double square = 0.0;        // mm
    double reprojectionPx = 0.0;  // rms of the corners' reprojection
    double residualMm = 0.0;      // rms of the corners' back-projection onto the board
    std::vector<double> boardHeights;
    std::string note = kFrameNote;
    std::vector<float> a, b, c, d;  // width * height each, row-major

    std::size_t Pixels() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    // The point of pixel index i (r * width + col) at height z.
    void Point(std::size_t i, double z, double* x, double* y) const {
        *x = static_cast<double>(a[i]) + static_cast<double>(b[i]) * z;
        *y = static_cast<double>(c[i]) + static_cast<double>(d[i]) * z;
    }
};

// Writes the model whole or not at all (replacefile's output options).
bool Write(const std::string& path, const Model& model, std::string* error);

// Reads a model; a file of another kind (a coefficient table), a newer version,
// a size outside the limits or a length other than the header announces is
// refused with the reason.  The file must be a regular file; it is opened
// without blocking.
bool Read(const std::string& path, Model* model, std::string* error);

// True when the file at path starts with the model's magic (for tools that
// take either a table or a model).
bool LooksLikeModel(const std::string& path);

// rows x columns x 3 floats (X, Y, Z in mm) for a height map of the model's
// size: NaN in all three where the height is not finite.
std::vector<float> PointsFromHeights(const Model& model, const float* heights);

// How far points (3 floats a pixel, NaN where none) lie from where each
// pixel's true ray (4 doubles a pixel: x0, dx, y0, dy, the ray meeting height
// z at (x0 + dx z, y0 + dy z)) meets the point's height, after the best
// rotation and shift in the plane (no reflection): for simulated rigs.
struct RayErrors {
    std::size_t points = 0;
    double rms = 0.0;
    double p99 = 0.0;  // 99th percentile of the distances
    double largest = 0.0;
    double rotationDegrees = 0.0;  // of the alignment
};
RayErrors CompareWithRays(const std::vector<float>& points, const double* rays);

}  // namespace lateral

#endif
