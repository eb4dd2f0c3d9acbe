/*
 * Checks FindSpheres and FindPlate against synthetic clouds whose true shapes are known. A test
 * fills in a Field, Render turns it into a height map seen from above, and the fitted centres,
 * sizes and ranges are compared with the values that went in. Without noise the results must agree
 * to rounding; with noise the tolerances follow from the noise given. The noise generator starts
 * from the same state in each Render, so a run can be repeated exactly. Other tests expect a
 * refusal with a reason.
 */
#include "artefactsearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace acceptance {
namespace {

// A field seen from straight above on a grid of `step` mm: a base plane
// z = base + tilt x, spheres on it, NaN where nothing is (nowhere, here),
// each height with normal noise of `noise` mm.
struct Field {
    // Both ends are included, so the defaults give 241 columns and 161 rows, 38 801 points.
    double x0 = -60, x1 = 60, y0 = -40, y1 = 40, step = 0.5;
    double base = 0.0, tilt = 0.0;
    std::vector<Sphere> spheres;
    double noise = 0.0;
};

// Normal deviates by the Box-Muller method over a 64-bit mixing generator. The fixed starting
// state makes the sequence the same on each run, which the tight tolerances below depend on.
class Normal {
  public:
    double Next() {
        const double u = Uniform(), v = Uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

  private:
    // The top 53 bits plus a half, divided by 2^53: the result is above zero, so the logarithm in
    // Next stays finite.
    double Uniform() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (static_cast<double>((z ^ (z >> 31)) >> 11) + 0.5) / 9007199254740992.0;
    }
    std::uint64_t state_ = 7;
};

std::vector<Point> Render(const Field& f) {
    std::vector<Point> cloud;
    Normal normal;
    // The slack of 1e-9 keeps the last row and column when the repeated additions of the step
    // round to slightly above the limit.
    for (double y = f.y0; y <= f.y1 + 1e-9; y += f.step) {
        for (double x = f.x0; x <= f.x1 + 1e-9; x += f.step) {
            double z = f.base + f.tilt * x;
            for (const Sphere& s : f.spheres) {
                const double rho2 = (x - s.centre.x) * (x - s.centre.x) +
                                    (y - s.centre.y) * (y - s.centre.y);
                // The highest surface wins, as seen from above: only the upper half of a sphere
                // appears, and past its equator the cloud drops straight to the plane.
                if (rho2 < s.radius * s.radius)
                    z = std::max(z, s.centre.z + std::sqrt(s.radius * s.radius - rho2));
            }
            // The noise moves z alone, not x or y, so a point on a slope deviates radially by less
            // than its height does.
            cloud.push_back({x, y, z + (f.noise > 0 ? f.noise * normal.Next() : 0.0)});
        }
    }
    return cloud;
}

// The points seen within 0.9 of a sphere's radius from its centre, from above.
std::size_t InnerPixels(const std::vector<Point>& cloud, const Sphere& s) {
    // 0.9 of the radius lies asin(0.9), about 64 degrees, from +z. That is well inside the default
    // rim angle of 75 degrees, so the search should keep nearly all of these points.
    std::size_t n = 0;
    for (const Point& p : cloud) {
        n += std::hypot(p.x - s.centre.x, p.y - s.centre.y) <= 0.9 * s.radius &&
             p.z > s.centre.z;
    }
    return n;
}

TEST(FindSpheres, RecoversAnExactSphereToRounding) {
    Field field;
    field.tilt = 0.05;
    field.spheres = {{{5.25, -3.5, 14.0}, 10.0}};
    const std::vector<Point> cloud = Render(field);
    SphereSearch search;
    search.diameter = 20.0;
    const SphereFinding found = FindSpheres(cloud, search);
    ASSERT_EQ(found.problem, "");
    // An ASSERT leaves the test when it fails, so the indexing below cannot run past the end.
    ASSERT_EQ(found.spheres.size(), 1u);
    const SphereFigures& s = found.spheres[0];
    EXPECT_NEAR(s.sphere.centre.x, 5.25, 1e-9);
    EXPECT_NEAR(s.sphere.centre.y, -3.5, 1e-9);
    EXPECT_NEAR(s.sphere.centre.z, 14.0, 1e-9);
    EXPECT_NEAR(s.diameter, 20.0, 1e-9);
    EXPECT_NEAR(s.sizeError, 0.0, 1e-9);
    EXPECT_LT(s.formError, 1e-9);
    // Everything seen of it but the rim is used.
    EXPECT_GE(s.used.size() + s.leftOut, InnerPixels(cloud, field.spheres[0]));
}

TEST(FindSpheres, MeasuresANoisyBallBar) {
    Field field;
    field.base = 2.0;
    field.tilt = -0.03;
    field.noise = 0.02;
    field.spheres = {{{-30.0, 1.0, 16.0}, 10.0}, {{30.0, -1.0, 15.0}, 10.0}};
    const std::vector<Point> cloud = Render(field);
    SphereSearch search;
    search.diameter = 20.0;
    search.count = 2;
    const SphereFinding found = FindSpheres(cloud, search);
    ASSERT_EQ(found.problem, "");
    ASSERT_EQ(found.spheres.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        const SphereFigures& s = found.spheres[static_cast<std::size_t>(k)];
        const Sphere& truth = field.spheres[static_cast<std::size_t>(k)];  // ordered by x
        EXPECT_NEAR(s.sphere.centre.x, truth.centre.x, 0.01);
        EXPECT_NEAR(s.sphere.centre.y, truth.centre.y, 0.01);
        EXPECT_NEAR(s.sphere.centre.z, truth.centre.z, 0.01);
        EXPECT_NEAR(s.sizeError, 0.0, 0.01);
        // The range of some 1300 radial deviates, each the height's normal
        // noise of 0.02 mm times the cosine of the slope; a few left out.
        EXPECT_GT(s.formError, 0.06);
        EXPECT_LT(s.formError, 0.16);
        const std::size_t found_ = s.used.size() + s.leftOut;
        // The share is cut down to a whole number: 1200 points found give 3.6, so 3 are left out.
        EXPECT_EQ(s.leftOut, static_cast<std::size_t>(0.003 * static_cast<double>(found_)));
        EXPECT_GE(static_cast<double>(s.used.size()),
                  0.9 * static_cast<double>(InnerPixels(cloud, truth)));
    }
    // The true centres differ by 60, 2 and 1 mm, a distance of about 60.04 mm.
    const double truthDistance = std::hypot(60.0, 2.0, 1.0);
    EXPECT_NEAR(SpacingError(found.spheres[0].sphere, found.spheres[1].sphere, truthDistance),
                0.0, 0.01);
}

TEST(FindSpheres, FindsSpheresInACloudDenserThanItsVoters) {
    // 0.15 mm apart: some 430 000 points, of which one in each small cube votes.
    Field field;
    // The voting cubes are 10 / 12 = 0.83 mm wide, over five grid steps, so on level ground one
    // holds some 30 points.
    field.step = 0.15;
    field.noise = 0.02;
    field.spheres = {{{-30.0, 1.0, 16.0}, 10.0}, {{30.0, -1.0, 15.0}, 10.0}};
    const std::vector<Point> cloud = Render(field);
    ASSERT_GT(cloud.size(), 400000u);
    SphereSearch search;
    search.diameter = 20.0;
    search.count = 2;
    const SphereFinding found = FindSpheres(cloud, search);
    ASSERT_EQ(found.problem, "");
    for (std::size_t k = 0; k < 2; ++k) {
        // Half the tolerance of the coarser ball bar: the finer step puts about eleven times as
        // many points on each sphere.
        EXPECT_NEAR(found.spheres[k].sphere.centre.x, field.spheres[k].centre.x, 0.005);
        EXPECT_NEAR(found.spheres[k].sphere.centre.z, field.spheres[k].centre.z, 0.005);
        // Every point of the sphere is used, not only the voters.
        EXPECT_GE(static_cast<double>(found.spheres[k].used.size()),
                  0.9 * static_cast<double>(InnerPixels(cloud, field.spheres[k])));
    }
}

TEST(FindSpheres, FindsASpherePartlyOutsideTheField) {
    Field field;
    field.spheres = {{{57.0, 0.0, 12.0}, 10.0}};  // 7 of its 10 mm beyond x1 = 60 cut off
    field.noise = 0.01;
    SphereSearch search;
    search.diameter = 20.0;
    const SphereFinding found = FindSpheres(Render(field), search);
    ASSERT_EQ(found.problem, "");
    ASSERT_EQ(found.spheres.size(), 1u);
    // The points reach from x = 47 to 60 only, so the far side of the sphere does nothing to hold
    // the centre in place.
    EXPECT_NEAR(found.spheres[0].sphere.centre.x, 57.0, 0.02);
    EXPECT_NEAR(found.spheres[0].sphere.centre.y, 0.0, 0.02);
    EXPECT_NEAR(found.spheres[0].sphere.centre.z, 12.0, 0.02);
}

TEST(FindSpheres, RefusesSpheresTooCloseToTellApart) {
    Field field;
    field.spheres = {{{-5.0, 0.0, 12.0}, 10.0}, {{5.0, 0.0, 12.0}, 10.0}};
    SphereSearch search;
    search.diameter = 20.0;
    for (int count : {1, 2}) {
        search.count = count;
        const SphereFinding found = FindSpheres(Render(field), search);
        EXPECT_NE(found.problem, "") << count;
        // When one sphere is asked for the list must be empty; when two are, a partial list may
        // accompany the problem.
        EXPECT_TRUE(found.spheres.empty() || count == 2) << count;
    }
    // Touching spheres are two.
    field.spheres = {{{-10.5, 0.0, 12.0}, 10.0}, {{10.5, 0.0, 12.0}, 10.0}};
    // The centres are 21 mm apart against two radii of 10 mm, which leaves 1 mm between the
    // surfaces.
    search.count = 2;
    const SphereFinding touching = FindSpheres(Render(field), search);
    ASSERT_EQ(touching.problem, "");
    EXPECT_NEAR(touching.spheres[0].sphere.centre.x, -10.5, 1e-6);
    EXPECT_NEAR(touching.spheres[1].sphere.centre.x, 10.5, 1e-6);
}

TEST(FindSpheres, RefusesWithAReasonWhatHoldsNoSuchSphere) {
    SphereSearch search;
    search.diameter = 20.0;
    // Fewer points than a fit needs.
    const std::vector<Point> three{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {NAN, 0, 0}};
    // The cloud has four entries, but the one with a NaN does not count.
    EXPECT_EQ(FindSpheres(three, search).problem,
              "a sphere fit needs at least 4 points, 3 were given");
    SphereSearch none;
    // These points are too few as well, so this also expects the diameter to be judged before the
    // number of points.
    EXPECT_NE(FindSpheres(three, none).problem.find("needs a positive diameter"),
              std::string::npos);
    // A plane, and a sphere of another diameter.
    Field field;
    field.tilt = 0.1;
    EXPECT_NE(FindSpheres(Render(field), search).problem.find("found 0 spheres"),
              std::string::npos);
    // A diameter of 15 mm is 25 % below the nominal 20, outside the default share of 10 % (18 to
    // 22 mm).
    field.spheres = {{{0.0, 0.0, 10.0}, 7.5}};
    const SphereFinding other = FindSpheres(Render(field), search);
    EXPECT_TRUE(other.spheres.empty());
    EXPECT_NE(other.problem, "");
}

TEST(FindPlate, RecoversAnExactPlaneAndLeavesOutSpikes) {
    Field field;
    field.x0 = -100;
    field.x1 = 100;
    field.step = 1.0;
    field.base = 7.0;
    field.tilt = 0.04;
    std::vector<Point> cloud = Render(field);
    PlaneFinding found = FindPlate(cloud);
    ASSERT_EQ(found.problem, "");
    EXPECT_LT(found.plate.flatness, 1e-9);
    // The plane z = 7 + 0.04 x has the normal (-0.04, 0, 1) before scaling, and it must come back
    // pointing toward +z.
    const double length = std::hypot(0.04, 1.0);
    EXPECT_NEAR(found.plate.plane.normal.x, -0.04 / length, 1e-12);
    EXPECT_NEAR(found.plate.plane.normal.z, 1.0 / length, 1e-12);

    // Noise, a dust grain and a few dropouts (NaN).
    field.noise = 0.02;
    cloud = Render(field);
    // Ten neighbours in the first row, lifted by 3 mm. The cloud's diagonal is about 216 mm, so
    // the search tolerance is near 0.43 mm and the grain lies far outside it.
    for (std::size_t k = 100; k < 110; ++k)
        cloud[k].z += 3.0;
    cloud[500].z = NAN;
    found = FindPlate(cloud);
    ASSERT_EQ(found.problem, "");
    const std::size_t valid = cloud.size() - 1;
    // Of 16 280 valid points the ten spikes and the 0.3 % rule (48 points) take 58, less than the
    // 1 % allowed here.
    EXPECT_GT(found.plate.used.size(), 0.99 * static_cast<double>(valid));
    EXPECT_GT(found.plate.flatness, 0.1);
    // A single spike among the points used would push the range to about 3 mm.
    EXPECT_LT(found.plate.flatness, 0.25);
    for (std::size_t i : found.plate.used)
        EXPECT_TRUE(i < 100 || i >= 110) << i;
}

TEST(FindPlate, RefusesFewerPointsThanAFitNeeds) {
    EXPECT_EQ(FindPlate({{0, 0, 0}, {1, 0, 0}, {NAN, NAN, NAN}}).problem,
              "a plane fit needs at least 3 points, 2 were given");
}

}  // namespace
}  // namespace acceptance
