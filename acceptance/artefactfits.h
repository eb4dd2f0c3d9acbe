// The geometric fits of the acceptance figures: a sphere with centre and
// radius free and a plane, each by least squares on the points' geometric
// (orthogonal) distances, and the range of the residuals with the allowed
// share of points left out.
//
// Lengths are in the cloud's unit (mm for the metric clouds of the toolkit).
#ifndef CALIB_ACCEPTANCE_ARTEFACTFITS_H
#define CALIB_ACCEPTANCE_ARTEFACTFITS_H

#include <cstddef>
#include <string>
#include <vector>

namespace acceptance {

struct Point {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Sphere {
    Point centre;
    double radius = 0.0;
};

// The points p with normal . p = offset; the normal has unit length and points
// toward +z (toward the instrument, as the tables' heights do); a vertical
// plane's normal has its first non-zero component positive.
struct Plane {
    Point normal;
    double offset = 0.0;
};

// The share of points the figures may leave out (0.3 %).
constexpr double kLeftOutShare = 0.003;

// Least squares on |p - centre| - radius over the points (Gauss-Newton from
// the algebraic fit).  False with the reason when there are fewer than 4
// points, when they lie on one plane (or line) or when the fit does not
// settle.
bool FitSphere(const std::vector<Point>& points, Sphere* sphere, std::string* why);

// Least squares on the orthogonal distances (the plane through the centroid
// normal to the direction of least spread).  False with the reason when there
// are fewer than 3 points or they lie on one line.
bool FitPlane(const std::vector<Point>& points, Plane* plane, std::string* why);

// Signed radial distance |p - centre| - radius, and signed distance from the
// plane (positive on the side the normal points to).
double RadialDistance(const Sphere& sphere, const Point& p);
double PlaneDistance(const Plane& plane, const Point& p);

// Which values to keep so that their range is smallest when at most
// floor(share * n) of them are left out (as many as that): the indices kept,
// in increasing order.
std::vector<std::size_t> KeepSmallestRange(const std::vector<double>& values, double share);

// Largest minus smallest value (0 for no values).
double Range(const std::vector<double>& values);

}  // namespace acceptance

#endif
