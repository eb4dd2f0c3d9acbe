// A test scene for a simulated fringe-projection setup: an object of known
// shape, its true height map and the unwrapped phase map that the camera of the
// setup would measure on it.
//
// The object is a dome (a spherical cap) standing on a tilted flat base.  Its
// geometry is laid out from the image field and the height range of the
// calibration planes, so that every height of the scene lies inside that range
// and the dome fills the middle of the image:
//   - the base plane rises across the image from lo + 0.15 span at the left
//     edge of the field to lo + 0.35 span at the right edge, and by a further
//     0.05 span from the top edge to the bottom edge;
//   - the dome stands on the base at the world point under the image centre;
//     its footprint has a radius of 0.3 times the smaller side of the image
//     field on the reference plane, and its top is at lo + 0.85 span,
// where lo and span = hi - lo are the lowest height and the height range of the
// calibration planes.
//
// Each pixel sees the point where its viewing ray first meets the object; the
// height map holds that point's height and the phase map the model's phase of
// it.  Shadows of the projector are not modelled.
#ifndef CALIB_TOOLS_SCENE_H
#define CALIB_TOOLS_SCENE_H

#include <string>
#include <vector>

#include "fringemodel.h"

namespace scene {

// The dome on its base, in world millimetres.
struct Shape {
    double baseHeight;  // base height under the image centre (x = y = 0)
    double baseSlopeX;  // base rise per mm along x
    double baseSlopeY;  // base rise per mm along y
    double centre[3];   // centre of the dome's sphere
    double radius;      // radius of the dome's sphere
    double footprint;   // radius of the circle where the dome meets the base plane
    double top;         // height of the dome's highest point
};

// Lays the shape out for the setup's image and the height range [lo, hi] of the
// calibration planes (lo < hi).
Shape LayOut(const fringemodel::Setup& setup, double lo, double hi);

// The visible height at every pixel, rows x columns, row-major (element
// r * width + c for column c and row r).
std::vector<double> HeightMap(const fringemodel::FringeModel& model, const Shape& shape);

// The model's unwrapped phase at every pixel for the given height map, in the
// same layout.
std::vector<double> PhaseMap(const fringemodel::FringeModel& model,
                             const std::vector<double>& heights);

// One line describing the shape, for the tool's report.
std::string Describe(const Shape& shape);

}  // namespace scene

#endif
