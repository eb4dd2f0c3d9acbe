// Finding the artefacts of an acceptance test in a point cloud and measuring
// them: spheres of a nominal diameter (a single sphere or the two of a ball
// bar) and a flat plate.
//
// The cloud's z axis points toward the instrument (as the tables' heights
// do), so that a surface seen edge-on is one whose normal is far from +z.
//
// Spheres: a point of each small cube of the cloud (a twelfth of the radius
// wide) with enough neighbours votes for the centre that a
// sphere of the nominal radius touching it there would have (the point moved
// by the radius against its local surface normal, oriented toward +z);
// spheres show as dense clusters of votes, planes and other shapes spread
// theirs.  From each cluster's centre the sphere's points are those within a
// band of the sphere and not on its rim; the geometric fit (centre and radius
// free) on them gives the next centre and band, until the points stay the
// same.  The band is six times the robust spread (1.4826 times the median
// absolute deviation) of the radial distances, and at least 1 % of the
// radius; the rim is where the direction from the centre is more than
// rimAngle from +z.  Finally up to 0.3 % of the points are left out so that
// the range of the radial distances is smallest, and the sphere is fitted
// again on the rest: the figures are those of that fit.
//
// The plate: a robust plane search (RANSAC on a fixed, seeded sequence) with
// a tolerance of 0.2 % of the cloud's diagonal, then the orthogonal fit on the
// points within a band of the plane (six robust spreads, at least 10^-5 of the
// diagonal) until the points stay the same, and the same 0.3 % rule.
#ifndef CALIB_ACCEPTANCE_ARTEFACTSEARCH_H
#define CALIB_ACCEPTANCE_ARTEFACTSEARCH_H

#include <cstddef>
#include <string>
#include <vector>

#include "artefactfits.h"

namespace acceptance {

struct SphereSearch {
    double diameter = 0.0;     // nominal (calibrated) diameter
    int count = 1;             // spheres to find
    double rimAngle = 75.0;    // degrees from +z beyond which a sphere's points are rim
    double sizeShare = 0.1;    // a sphere's fitted diameter lies within this share of nominal
};

// One sphere's figures.
struct SphereFigures {
    Sphere sphere;               // the fit on the points used
    double diameter = 0.0;       // fitted diameter
    double formError = 0.0;      // PF: range of the radial distances of the points used
    double sizeError = 0.0;      // PS: fitted minus nominal diameter
    std::size_t leftOut = 0;     // points found but left out (the 0.3 % rule)
    std::vector<std::size_t> used;  // indices into the cloud of the points used, increasing
};

struct SphereFinding {
    std::vector<SphereFigures> spheres;  // ordered by centre x, then y
    std::string problem;                 // empty when `count` spheres were found
};

// Points that are not finite are no points.
SphereFinding FindSpheres(const std::vector<Point>& cloud, const SphereSearch& search);

// SD: the distance between the two centres minus the calibrated distance.
double SpacingError(const Sphere& a, const Sphere& b, double distance);

struct PlaneFigures {
    Plane plane;
    double flatness = 0.0;       // F: range of the signed distances of the points used
    std::size_t leftOut = 0;
    std::vector<std::size_t> used;
};

struct PlaneFinding {
    PlaneFigures plate;
    std::string problem;  // empty when the plate was found
};

PlaneFinding FindPlate(const std::vector<Point>& cloud);

}  // namespace acceptance

#endif
