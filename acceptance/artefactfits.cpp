/*
 * Fits spheres and planes to points by least squares and picks the values to leave out when a
 * range is to be smallest. Both fits first shift the points to their centroid and divide by the
 * set's size, solve in those units, and convert the result back at the end. They write their
 * output only on success and otherwise return false with a reason. The residuals for
 * KeepSmallestRange and Range come from the two signed distance functions, applied to a fitted
 * shape.
 */
#include "artefactfits.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace acceptance {

namespace {

constexpr int kMostIterations = 100;

// Needs at least one point, since it divides by the count; the fits check their minimum number of
// points before they call it.
Point Mean(const std::vector<Point>& points) {
    Point m;
    for (const Point& p : points) {
        m.x += p.x;
        m.y += p.y;
        m.z += p.z;
    }
    const double n = static_cast<double>(points.size());
    m.x /= n;
    m.y /= n;
    m.z /= n;
    return m;
}

// The largest distance of a point from m: the scale of the set.
double Spread(const std::vector<Point>& points, const Point& m) {
    // A NaN coordinate makes the mean NaN and so the distances too; std::max(s, NaN) keeps s, so
    // the result stays 0 and the callers' test for scale > 0 refuses the set.
    double s = 0.0;
    for (const Point& p : points)
        s = std::max(s, std::hypot(p.x - m.x, p.y - m.y, p.z - m.z));
    return s;
}

// Returns false in every case, so that a fit can report and leave in one statement; why may be
// null when the caller does not want the reason.
bool Fail(std::string* why, const std::string& text) {
    if (why != nullptr)
        *why = text;
    return false;
}

}  // namespace

double RadialDistance(const Sphere& s, const Point& p) {
    return std::hypot(p.x - s.centre.x, p.y - s.centre.y, p.z - s.centre.z) - s.radius;
}

// This is a length only because the normal has unit length; a scaled normal would scale the
// distance with it.
double PlaneDistance(const Plane& plane, const Point& p) {
    return plane.normal.x * p.x + plane.normal.y * p.y + plane.normal.z * p.z - plane.offset;
}

bool FitSphere(const std::vector<Point>& points, Sphere* sphere, std::string* why) {
    const std::size_t n = points.size();
    if (n < 4) {
        return Fail(why, "a sphere fit needs at least 4 points, " + std::to_string(n) +
                             (n == 1 ? " was given" : " were given"));
    }
    // Work relative to the centroid, in units of the set's size, so that the
    // equations are well scaled wherever the points lie.
    const Point m = Mean(points);
    const double scale = Spread(points, m);
    if (!(scale > 0.0) || !std::isfinite(scale))
        return Fail(why, "the points of a sphere fit must be finite and not all equal");
    const Eigen::Index rows = static_cast<Eigen::Index>(n);
    Eigen::MatrixX3d q(rows, 3);
    for (std::size_t i = 0; i < n; ++i) {
        q(static_cast<Eigen::Index>(i), 0) = (points[i].x - m.x) / scale;
        q(static_cast<Eigen::Index>(i), 1) = (points[i].y - m.y) / scale;
        q(static_cast<Eigen::Index>(i), 2) = (points[i].z - m.z) / scale;
    }
    // Algebraic start: |q|^2 = 2 c . q + (r^2 - |c|^2), linear in c and the
    // constant.
    Eigen::MatrixXd a(rows, 4);
    // Each row holds 2q and a 1, against |q|^2 on the right, so the unknowns are the three centre
    // coordinates and the constant.
    a.leftCols<3>() = 2.0 * q;
    a.col(3).setOnes();
    const Eigen::VectorXd b = q.rowwise().squaredNorm();
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> algebraic(a);
    // Points on a plane make the columns dependent up to rounding; the threshold counts pivots
    // that small as zero, so that the rank drops below 4.
    algebraic.setThreshold(1e-9);
    if (algebraic.rank() < 4)
        return Fail(why, "the points lie on one plane or line: they fix no sphere");
    const Eigen::Vector4d start = algebraic.solve(b);
    Eigen::Vector3d c = start.head<3>();
    // Undoes the constant r^2 - |c|^2. For c = (0, 0, -2) and r = 3 the constant is 9 - 4 = 5, and
    // 5 + 4 gives back 9.
    double r2 = start(3) + c.squaredNorm();
    if (!(r2 > 0.0))
        return Fail(why, "the points fix no sphere (the algebraic fit gives no real radius)");
    double r = std::sqrt(r2);

    // Gauss-Newton on the geometric distances.
    Eigen::MatrixXd j(rows, 4);
    Eigen::VectorXd residual(rows);
    bool settled = false;
    for (int iteration = 0; iteration < kMostIterations && !settled; ++iteration) {
        // One row per point: the residual is |q - c| - r, its derivative by c is the unit vector
        // from the point to the centre, and its derivative by r is -1.
        for (Eigen::Index i = 0; i < rows; ++i) {
            const Eigen::Vector3d d = q.row(i).transpose() - c;
            const double length = d.norm();
            // The derivative divides by this length, so a point exactly at the centre has none.
            if (!(length > 0.0))
                return Fail(why, "a point lies at the sphere's centre: the fit does not settle");
            residual(i) = length - r;
            j.block<1, 3>(i, 0) = -d.transpose() / length;
            j(i, 3) = -1.0;
        }
        Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(j);
        if (qr.rank() < 4)
            return Fail(why, "the sphere fit is singular: the points fix no sphere");
        const Eigen::Vector4d step = qr.solve(-residual);
        c += step.head<3>();
        r += step(3);
        // Relative to the radius where that exceeds 1, as it does for a small cap whose sphere is
        // much larger than the set of points.
        settled = step.norm() <= 1e-14 * std::max(1.0, r);
        if (!std::isfinite(r) || !c.allFinite())
            return Fail(why, "the sphere fit does not settle");
        if (iteration >= 20 && step.norm() <= 1e-10 * std::max(1.0, r))
            settled = true;  // rounding keeps the last steps from shrinking further
    }
    if (!settled)
        return Fail(why, "the sphere fit does not settle");
    sphere->centre.x = m.x + scale * c(0);
    sphere->centre.y = m.y + scale * c(1);
    sphere->centre.z = m.z + scale * c(2);
    // Nothing in the steps holds r positive, so its sign is dropped here.
    sphere->radius = scale * std::fabs(r);
    return true;
}

bool FitPlane(const std::vector<Point>& points, Plane* plane, std::string* why) {
    const std::size_t n = points.size();
    if (n < 3) {
        return Fail(why, "a plane fit needs at least 3 points, " + std::to_string(n) +
                             (n == 1 ? " was given" : " were given"));
    }
    const Point m = Mean(points);
    const double scale = Spread(points, m);
    if (!(scale > 0.0) || !std::isfinite(scale))
        return Fail(why, "the points of a plane fit must be finite and not all equal");
    // The sum is not divided by the number of points: that would scale all eigenvalues alike and
    // change neither their ratio nor the eigenvectors.
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const Point& p : points) {
        const Eigen::Vector3d d((p.x - m.x) / scale, (p.y - m.y) / scale, (p.z - m.z) / scale);
        covariance += d * d.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(covariance);
    if (eigen.info() != Eigen::Success)
        return Fail(why, "the plane fit does not settle");
    // Eigenvalues in increasing order: the smallest gives the normal; a second
    // one near zero means the points lie on a line.
    if (!(eigen.eigenvalues()(1) > 1e-12 * eigen.eigenvalues()(2)))
        return Fail(why, "the points lie on one line: they fix no plane");
    Eigen::Vector3d normal = eigen.eigenvectors().col(0).normalized();
    // An eigenvector's sign is arbitrary, so one is chosen: z positive, or for a vertical plane
    // the first non-zero of x and y. (-0.6, 0.8, 0) becomes (0.6, -0.8, 0).
    const bool flip = normal(2) != 0.0 ? normal(2) < 0.0
                                       : (normal(0) != 0.0 ? normal(0) < 0.0 : normal(1) < 0.0);
    if (flip)
        normal = -normal;
    plane->normal.x = normal(0);
    plane->normal.y = normal(1);
    plane->normal.z = normal(2);
    // The centroid in the cloud's own coordinates lies on the plane, so the offset needs no
    // scaling back.
    plane->offset = normal(0) * m.x + normal(1) * m.y + normal(2) * m.z;
    return true;
}

std::vector<std::size_t> KeepSmallestRange(const std::vector<double>& values, double share) {
    const std::size_t n = values.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Ties go by index, which makes the order, and so the choice of what is left out, the same on
    // every run. The values must not be NaN, which has no place in such an order.
    std::sort(order.begin(), order.end(), [&values](std::size_t a, std::size_t b) {
        return values[a] < values[b] || (values[a] == values[b] && a < b);
    });
    // Capped at n - 1, so that at least one value stays. With a share of 0.003, 333 values give
    // floor(0.999) = 0 and 1000 give 3.
    const std::size_t most = n == 0 ? 0
                                    : std::min(n - 1, static_cast<std::size_t>(std::floor(
                                                          share * static_cast<double>(n))));
    // Leave out the `low` smallest and the most - low largest values, for the
    // low that leaves the smallest range.
    std::size_t bestLow = 0;
    double best = HUGE_VAL;
    // Slides a window of n - most sorted values. For -40, 0, 1, 2, 3, 4, 5, 70 with two left out
    // the ranges are 4 + 40 = 44, 5 - 0 = 5 and 70 - 1 = 69, so one goes from each side. Of equal
    // ranges the first wins.
    for (std::size_t low = 0; low <= most && n > 0; ++low) {
        const double range = values[order[n - 1 - (most - low)]] - values[order[low]];
        if (range < best) {
            best = range;
            bestLow = low;
        }
    }
    std::vector<std::size_t> kept(order.begin() + static_cast<std::ptrdiff_t>(bestLow),
                                  order.end() - static_cast<std::ptrdiff_t>(most - bestLow));
    // Back from order of value to order of index, as callers use the result to pick from parallel
    // lists.
    std::sort(kept.begin(), kept.end());
    return kept;
}

double Range(const std::vector<double>& values) {
    if (values.empty())
        return 0.0;
    const auto range = std::minmax_element(values.begin(), values.end());
    return *range.second - *range.first;
}

}  // namespace acceptance
