// Writes the test scene of planegen: the true height map of a known object
// and the phase map that the simulated camera measures on it, as .npy files.
#ifndef CALIB_TOOLS_SCENEFILE_H
#define CALIB_TOOLS_SCENEFILE_H

#include <functional>
#include <string>
#include <vector>

#include "fringemodel.h"
#include "ripplemodel.h"

namespace scenefile {

extern const char kPhaseName[];   // "scene_phase.npy"
extern const char kHeightName[];  // "scene_height.npy"

// The scene is laid out inside the height range of the planes: false, with the
// reason, when the planes do not span a range.
bool CanLayOut(const std::vector<double>& planeHeights, std::string* error);

// Writes folder/scene_phase.npy and folder/scene_height.npy (rows x columns,
// float64, row-major) for the setup of model and the planes' height range.  The
// phase carries the fringe-locked ripple (none when it has no harmonics) and
// normal noise of phaseNoise rad (deviates from normal); the height map is
// exact.  Prints one line about the scene to the standard output.
bool Write(const fringemodel::FringeModel& model, const std::vector<double>& planeHeights,
           const ripple::Ripple& ripple, double phaseNoise, const std::function<double()>& normal, const std::string& folder,
           std::string* error);

// The paragraph of planegen --help about the scene.
const char* Help();

}  // namespace scenefile

#endif
