// coftool's lateral calibration: `coftool lateral` (a lateral model from
// board recordings), the lateral model in `coftool info`, and the point
// outputs of `coftool apply` (metric clouds through a lateral model, --xyz,
// and the fixed pixel size's cloud).
#ifndef CALIB_TOOLS_COFTOOL_LATERALCOMMANDS_H
#define CALIB_TOOLS_COFTOOL_LATERALCOMMANDS_H

#include <string>
#include <vector>

#include "libraries.h"
#include "maps.h"

namespace coftool {

extern const char kLateralHelp[];

int LateralCommand(int argc, char** argv);

// True when path holds a lateral model (its magic); InfoLateral prints it.
bool IsLateralModel(const std::string& path);
int InfoLateral(const std::string& path);

// What apply writes besides the height map.
struct PointOutputs {
    std::string ply;        // a .ply cloud, or empty
    std::string xyz;        // a .npy of rows x columns x 3, or empty
    std::string lateral;    // the lateral model, or empty (then the pixel size)
    double sx = 0.0, sy = 0.0;
    const Map* modulation = nullptr;
    std::string truthRays;  // a simulator's true rays (.npy), or empty
    const std::vector<float>* sigma = nullptr;  // each height's uncertainty, or null
    const std::vector<unsigned char>* outOfRange = nullptr;  // with sigma
    std::vector<std::string> provenance;  // header comments: which table and settings
};

// Writes the cloud and the points of the heights (rows x cols, NaN where
// there is none); with truthRays, prints how far the points lie from the
// true rays.  False with the reason.
bool WritePoints(const PointOutputs& outputs, std::size_t rows, std::size_t cols,
                 const std::vector<float>& heights, std::string* error);

}  // namespace coftool

#endif
