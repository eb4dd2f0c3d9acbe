#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace scene {

namespace {

// Shares of the height range (see scene.h).
constexpr double kBaseCentre = 0.25;  // base height under the image centre
constexpr double kBaseRiseX = 0.20;   // rise across the field, left to right
constexpr double kBaseRiseY = 0.05;   // rise across the field, top to bottom
constexpr double kTop = 0.85;         // the dome's top
constexpr double kFootprint = 0.3;    // footprint radius per smaller field side

}  // namespace

Shape LayOut(const fringemodel::Setup& setup, double lo, double hi) {
    const double span = hi - lo;
    // The image field on the reference plane: pixel centres from column 0 to
    // width - 1 and from row 0 to height - 1.
    const double fieldX = (setup.width - 1) / setup.cameraFocal * setup.cameraDistance;
    const double fieldY = (setup.height - 1) / setup.cameraFocal * setup.cameraDistance;

    Shape shape;
    shape.baseHeight = lo + kBaseCentre * span;
    shape.baseSlopeX = fieldX > 0 ? kBaseRiseX * span / fieldX : 0.0;
    // Down the image is -y in the world frame (y points up the image).
    shape.baseSlopeY = fieldY > 0 ? -(kBaseRiseY * span / fieldY) : 0.0;
    shape.top = lo + kTop * span;
    shape.footprint = kFootprint * std::max(std::min(fieldX, fieldY), 1.0);
    // A cap of height h over a circle of radius f lies on a sphere of radius
    // (f^2 + h^2) / 2h.
    const double cap = shape.top - shape.baseHeight;
    shape.radius = (shape.footprint * shape.footprint + cap * cap) / (2.0 * cap);
    shape.centre[0] = 0.0;
    shape.centre[1] = 0.0;
    shape.centre[2] = shape.top - shape.radius;
    return shape;
}

std::vector<double> HeightMap(const fringemodel::FringeModel& model, const Shape& shape) {
    const fringemodel::Setup& setup = model.GetSetup();
    const double distance = setup.cameraDistance;
    // Offset of the camera centre from the sphere's centre.
    const double w[3] = {-shape.centre[0], -shape.centre[1], distance - shape.centre[2]};
    const double ww = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];

    std::vector<double> heights(static_cast<std::size_t>(setup.width) *
                                static_cast<std::size_t>(setup.height));
    for (int r = 0; r < setup.height; ++r) {
        for (int c = 0; c < setup.width; ++c) {
            // The ray of pixel (c, r) from the camera centre: (0, 0, D) + t d,
            // d = (dx, dy, -1); the point it reaches lies at height D - t.
            double d[3];
            model.Ray(c, r, d);
            double t = (distance - shape.baseHeight) /
                       (1.0 + shape.baseSlopeX * d[0] + shape.baseSlopeY * d[1]);
            const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            const double dw = d[0] * w[0] + d[1] * w[1] + d[2] * w[2];
            const double discriminant = dw * dw - dd * (ww - shape.radius * shape.radius);
            if (discriminant >= 0.0) {
                // The sphere's first point along the ray; below the base plane
                // it lies behind the base's point, which then stays in front.
                const double sphere = (-dw - std::sqrt(discriminant)) / dd;
                if (sphere > 0.0)
                    t = std::min(t, sphere);
            }
            heights[static_cast<std::size_t>(r) * static_cast<std::size_t>(setup.width) +
                    static_cast<std::size_t>(c)] = distance - t;
        }
    }
    return heights;
}

std::vector<double> PhaseMap(const fringemodel::FringeModel& model,
                             const std::vector<double>& heights) {
    const fringemodel::Setup& setup = model.GetSetup();
    std::vector<double> phases(heights.size());
    for (int r = 0; r < setup.height; ++r) {
        for (int c = 0; c < setup.width; ++c) {
            const std::size_t index =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(setup.width) +
                static_cast<std::size_t>(c);
            phases[index] = model.Phase(c, r, heights[index]);
        }
    }
    return phases;
}

std::string Describe(const Shape& shape) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "a dome of footprint radius %.4g mm rising to %.4g mm (sphere radius %.4g mm) "
                  "on a base at %.4g mm under the image centre, sloping %.4g along x and %.4g "
                  "along y",
                  shape.footprint, shape.top, shape.radius, shape.baseHeight, shape.baseSlopeX,
                  shape.baseSlopeY);
    return text;
}

}  // namespace scene
