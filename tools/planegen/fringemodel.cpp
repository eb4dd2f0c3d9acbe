/*
 * Computes the fringe phase that a camera pixel sees at a given height. The constructor derives
 * the image centre and the projector's axes once from the setup; after that Phase calls
 * WorldPoint, which calls Ray, and projects the resulting point into the projector's image. The
 * three methods are const and take fractional pixels, so callers can sample inside a pixel.
 */
#include "fringemodel.h"

#include <cmath>
#include <cstdio>

namespace fringemodel {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

double Dot(const double a[3], const double b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

FringeModel::FringeModel(const Setup& setup) : setup_(setup) {
    // Pixel centres lie at whole numbers, so a width of 640 puts the centre at 319.5.
    centreColumn_ = 0.5 * (setup.width - 1);
    centreRow_ = 0.5 * (setup.height - 1);
    projector_[0] = setup.baseline;
    projector_[1] = 0.0;
    projector_[2] = setup.projectorDistance;
    const double length = std::sqrt(Dot(projector_, projector_));
    // The optical axis points from the projector to the origin; the fringes'
    // axis u lies in the x-z plane, perpendicular to it, pointing toward +x.
    for (int i = 0; i < 3; ++i) {
        forward_[i] = -projector_[i] / length;
    }
    // Unit length follows from forward_ having no y part. A projector at (300, 0, 400) has
    // forward_ (-0.6, 0, -0.8) and across_ (0.8, 0, -0.6).
    across_[0] = -forward_[2];
    across_[1] = 0.0;
    across_[2] = forward_[0];
}

void FringeModel::Ray(double column, double row, double direction[3]) const {
    const double u = (column - centreColumn_) / setup_.cameraFocal;
    const double v = (row - centreRow_) / setup_.cameraFocal;
    const double rho2 = u * u + v * v;
    // The distortion is applied from pixel to ray, so nothing has to be inverted: u = 0.3, v = 0.4
    // with radial terms 0.1 and 0 give s = 1.025.
    const double s = 1.0 + setup_.lensRadial1 * rho2 + setup_.lensRadial2 * rho2 * rho2;
    direction[0] = u * s;
    direction[1] = -(v * s);
    direction[2] = -1.0;
}

void FringeModel::WorldPoint(double column, double row, double height, double point[3]) const {
    // Ray's direction drops exactly 1 in z and is not a unit vector, so the depth below the camera
    // scales it directly.
    const double depth = setup_.cameraDistance - height;
    double direction[3];
    Ray(column, row, direction);
    point[0] = direction[0] * depth;
    point[1] = direction[1] * depth;
    point[2] = height;
}

double FringeModel::Phase(double column, double row, double height) const {
    double point[3];
    WorldPoint(column, row, height, point);
    double relative[3];
    for (int i = 0; i < 3; ++i) {
        relative[i] = point[i] - projector_[i];
    }
    // The origin lies on the optical axis, so its u is 0 and its phase is phaseOffset. The point
    // must not lie in the plane through the projector across its axis, where the divisor is 0. The
    // result is not wrapped to one period.
    const double u = setup_.projectorFocal * Dot(relative, across_) / Dot(relative, forward_);
    return kTwoPi * u / setup_.fringePeriod + setup_.phaseOffset;
}

std::string FringeModel::Describe(const Setup& s) {
    char text[2048];
    std::snprintf(text, sizeof text,
                  "Model: the reference plane is z = 0 and heights are measured along +z, toward\n"
                  "the instruments; x runs along the image columns, y up the image (mm), a\n"
                  "right-handed frame.\n"
                  "  camera:    pinhole at (0, 0, %g) looking straight down, focal length %g px,\n"
                  "             principal point at the image centre of %dx%d pixels, radial\n"
                  "             lens distortion %g, %g (--lens)\n"
                  "  projector: pinhole at (%g, 0, %g) aimed at the origin (the optical axes\n"
                  "             cross on the reference plane), focal length %g px, straight\n"
                  "             fringes with a period of %g projector pixels\n"
                  "  phase:     2 pi u / period + %g rad, where u is the projector image\n"
                  "             coordinate across the fringes of the point that the pixel sees\n"
                  "Because the projector looks in at an angle, the phase at a pixel is a smooth,\n"
                  "nonlinear (rational) function of the height that changes across the image.\n",
                  s.cameraDistance, s.cameraFocal, s.width, s.height, s.lensRadial1,
                  s.lensRadial2, s.baseline,
                  s.projectorDistance, s.projectorFocal, s.fringePeriod, s.phaseOffset);
    return text;
}

}  // namespace fringemodel
