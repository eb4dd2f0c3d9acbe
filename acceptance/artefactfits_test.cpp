#include "artefactfits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace acceptance {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Points spread evenly over the cap of a sphere within `angle` of +z.
std::vector<Point> Cap(const Sphere& s, double angle, int count) {
    std::vector<Point> points;
    const double golden = kPi * (3.0 - std::sqrt(5.0));
    const double lowest = std::cos(angle);
    for (int k = 0; k < count; ++k) {
        const double z = 1.0 - (1.0 - lowest) * (k + 0.5) / count;
        const double r = std::sqrt(1.0 - z * z);
        points.push_back({s.centre.x + s.radius * r * std::cos(golden * k),
                          s.centre.y + s.radius * r * std::sin(golden * k),
                          s.centre.z + s.radius * z});
    }
    return points;
}

TEST(FitSphere, RecoversAnExactSphereFromAnyCapToRounding) {
    const Sphere truth{{112.25, -40.5, 17.75}, 10.0};
    // A full hemisphere, a cap as the camera sees it, and a small cap.
    for (double angle : {kPi / 2, 1.2, 0.5}) {
        Sphere fit;
        std::string why;
        ASSERT_TRUE(FitSphere(Cap(truth, angle, 400), &fit, &why)) << why;
        EXPECT_NEAR(fit.centre.x, truth.centre.x, 1e-9) << angle;
        EXPECT_NEAR(fit.centre.y, truth.centre.y, 1e-9) << angle;
        EXPECT_NEAR(fit.centre.z, truth.centre.z, 1e-9) << angle;
        EXPECT_NEAR(fit.radius, truth.radius, 1e-9) << angle;
    }
}

TEST(FitSphere, MinimisesGeometricNotAlgebraicDistances) {
    // Two rings at different radii on the same cap: the geometric fit puts
    // the radius between them, weighted by their counts, where an algebraic
    // fit would not; the mean radial residual of a geometric fit is zero.
    const Sphere truth{{0, 0, 0}, 10.0};
    std::vector<Point> points = Cap(truth, 1.0, 300);
    for (std::size_t k = 0; k < points.size(); k += 3) {
        const double scale = 1.0 + 0.01 * ((k / 3) % 2 ? 1 : -1);
        points[k] = {points[k].x * scale, points[k].y * scale, points[k].z * scale};
    }
    Sphere fit;
    std::string why;
    ASSERT_TRUE(FitSphere(points, &fit, &why)) << why;
    double sum = 0.0;
    for (const Point& p : points)
        sum += RadialDistance(fit, p);
    EXPECT_NEAR(sum / static_cast<double>(points.size()), 0.0, 1e-10);
}

TEST(FitSphere, RefusesTooFewOrFlatPoints) {
    Sphere fit;
    std::string why;
    const std::vector<Point> three{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_FALSE(FitSphere(three, &fit, &why));
    EXPECT_EQ(why, "a sphere fit needs at least 4 points, 3 were given");
    EXPECT_FALSE(FitSphere({}, &fit, &why));
    EXPECT_EQ(why, "a sphere fit needs at least 4 points, 0 were given");
    std::vector<Point> flat;
    for (int k = 0; k < 50; ++k)
        flat.push_back({0.3 * k, 0.1 * (k % 7), 2.0 + 0.01 * k});
    EXPECT_FALSE(FitSphere(flat, &fit, &why));
    EXPECT_NE(why.find("one plane or line"), std::string::npos) << why;
}

TEST(FitPlane, RecoversAnExactPlaneToRounding) {
    // z = 3 + 0.05 x - 0.02 y over a 200 x 150 field far from the origin.
    std::vector<Point> points;
    for (int r = 0; r < 30; ++r) {
        for (int c = 0; c < 40; ++c) {
            const double x = 1000.0 + 5.0 * c, y = -500.0 + 5.0 * r;
            points.push_back({x, y, 3.0 + 0.05 * x - 0.02 * y});
        }
    }
    Plane plane;
    std::string why;
    ASSERT_TRUE(FitPlane(points, &plane, &why)) << why;
    const double length = std::sqrt(0.05 * 0.05 + 0.02 * 0.02 + 1.0);
    EXPECT_NEAR(plane.normal.x, -0.05 / length, 1e-13);
    EXPECT_NEAR(plane.normal.y, 0.02 / length, 1e-13);
    EXPECT_NEAR(plane.normal.z, 1.0 / length, 1e-13);
    EXPECT_NEAR(plane.offset, 3.0 / length, 1e-10);
    for (const Point& p : points)
        EXPECT_NEAR(PlaneDistance(plane, p), 0.0, 1e-10);
}

TEST(FitPlane, RefusesTooFewOrCollinearPoints) {
    Plane plane;
    std::string why;
    EXPECT_FALSE(FitPlane({{0, 0, 0}, {1, 1, 1}}, &plane, &why));
    EXPECT_EQ(why, "a plane fit needs at least 3 points, 2 were given");
    EXPECT_FALSE(FitPlane({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}}, &plane, &why));
    EXPECT_EQ(why, "the points lie on one line: they fix no plane");
}

TEST(KeepSmallestRange, LeavesOutTheExtremesThatNarrowTheRangeMost) {
    struct Case {
        std::vector<double> values;
        double share;
        std::vector<std::size_t> kept;
    };
    const std::vector<Case> cases = {
        {{}, 0.003, {}},
        // Under 334 values nothing may be left out.
        {{5, -1, 3}, 0.003, {0, 1, 2}},
        // One of four: the outlier on the low side goes.
        {{0.0, 0.1, -9.0, 0.2}, 0.25, {0, 1, 3}},
        // Two of eight: both from the high side, where they narrow it most.
        {{0, 1, 2, 3, 4, 50, 60, 5}, 0.25, {0, 1, 2, 3, 4, 7}},
        // One from each side.
        {{-40, 0, 1, 2, 3, 4, 5, 70}, 0.25, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeepSmallestRange(c.values, c.share), c.kept);
    // The 0.3 % rule on 1000 values: 3 left out.
    std::vector<double> many(1000);
    for (std::size_t k = 0; k < many.size(); ++k)
        many[k] = std::sin(static_cast<double>(k));
    EXPECT_EQ(KeepSmallestRange(many, kLeftOutShare).size(), 997u);
}

}  // namespace
}  // namespace acceptance
