// A simulated fringe-projection setup with known geometry: the unwrapped
// phase that a camera pixel sees on a surface at a given height.
//
// World frame: the reference plane is z = 0, heights are measured along +z
// toward the instruments, x runs along the image columns and y up the image
// (against the rows), a right-handed frame.  The camera is a real (unmirrored)
// pinhole at (0, 0, cameraDistance) looking straight down, its principal point
// (cx, cy) at the image centre: pixel (c, r) looks along (u s, -v s, -1) with
// u = (c - cx) / cameraFocal, v = (r - cy) / cameraFocal and the lens's radial
// distortion s = 1 + lensRadial1 rho^2 + lensRadial2 rho^4, rho^2 = u^2 + v^2
// (s = 1: a lens without distortion).  The projector is a
// pinhole at (baseline, 0, projectorDistance) whose optical axis points at the
// world origin, so the two optical axes cross on the reference plane.  It
// projects straight fringes perpendicular to its horizontal image axis u with a
// period of fringePeriod projector pixels; the unwrapped phase of a point is
// 2 pi u / fringePeriod + phaseOffset, where u = projectorFocal * xp / zp from
// the point's coordinates (xp, zp) in the projector's frame.
//
// Since the projector looks in at an angle, the phase at a pixel is a rational,
// not a linear, function of the height, and the relation changes across the
// image.
#ifndef CALIB_TOOLS_FRINGEMODEL_H
#define CALIB_TOOLS_FRINGEMODEL_H

#include <string>

namespace fringemodel {

struct Setup {
    int width = 640;                   // camera image columns
    int height = 480;                  // camera image rows
    double cameraDistance = 500.0;     // camera centre above the reference plane (mm)
    double cameraFocal = 800.0;        // camera focal length (pixels)
    double baseline = 200.0;           // projector centre's offset along x (mm)
    double projectorDistance = 500.0;  // projector centre above the reference plane (mm)
    double projectorFocal = 1000.0;    // projector focal length (pixels)
    double fringePeriod = 16.0;        // fringe period (projector pixels)
    double phaseOffset = 0.0;          // phase on the projector's optical axis (rad)
    double lensRadial1 = 0.0;          // the camera lens's radial distortion terms (see
    double lensRadial2 = 0.0;          // above); 0 and 0: none
};

class FringeModel {
  public:
    explicit FringeModel(const Setup& setup);

    // Unwrapped phase seen at camera pixel (column, row) on a surface point at
    // the given height.  Column and row may be fractional.
    double Phase(double column, double row, double height) const;

    // The world point that pixel (column, row) sees at the given height.
    void WorldPoint(double column, double row, double height, double point[3]) const;

    // The direction of pixel (column, row)'s viewing ray, scaled to a z
    // component of -1: the ray from the camera centre meets height h at
    // centre + (cameraDistance - h) * direction.
    void Ray(double column, double row, double direction[3]) const;

    const Setup& GetSetup() const { return setup_; }

    // A few lines describing the model and its parameters, for --help texts.
    static std::string Describe(const Setup& setup);

  private:
    Setup setup_;
    double centreColumn_;
    double centreRow_;
    double projector_[3];  // projector centre
    double forward_[3];    // projector optical axis (unit, toward the origin)
    double across_[3];     // projector image axis u (unit, across the fringes)
};

}  // namespace fringemodel

#endif
