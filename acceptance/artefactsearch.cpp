/*
 * Finds spheres of a known diameter, or one plate, in a point cloud and measures how far they
 * depart from the ideal shape. For spheres, each of a thinned set of points votes for a centre one
 * radius below the surface along its normal; dense clusters of votes become candidates, which are
 * refined by alternating between choosing points and fitting. For a plate, random triples give a
 * starting plane that is refined in the same way. Both finally leave out a small share of the
 * points and refit. Points are handled as increasing lists of indices into the caller's cloud, and
 * failures come back as text in the finding's problem.
 */
#include "artefactsearch.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

namespace acceptance {

namespace {

constexpr double kPi = 3.14159265358979323846;
// A sphere found has at least this many points.
constexpr std::size_t kFewestSpherePoints = 10;
// Points a normal is estimated from, at least.
constexpr std::size_t kFewestNeighbours = 6;
// A cluster of votes needs this many to be tried as a sphere.
constexpr std::size_t kFewestVotes = 8;
// The voters are one point of each cube of this share of the normals'
// radius: however dense the cloud, a normal comes from some 50 of them, and
// the search's time grows with the artefacts' area, not the density squared.
constexpr double kVoterCell = 0.25;
// Candidates tried beyond the spheres asked for.
constexpr int kSpareCandidates = 4;
// Bounds the alternation of choosing points and fitting, which normally ends when the chosen set
// repeats but could also swing between two sets.
constexpr int kMostRefinements = 20;
// Points within this many robust spreads of the fitted surface are kept for the next round.
constexpr double kBandSpreads = 6.0;
constexpr double kRobustSpread = 1.4826;
constexpr int kPlaneTrials = 300;
// Sets the stride through the cloud when planes are scored, so that the cost of the trials does
// not grow with the size of the cloud.
constexpr std::size_t kMostPlaneScorePoints = 20000;

bool Finite(const Point& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

double Distance(const Point& a, const Point& b) {
    return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
}

// Cubic cells over a set of points, for the points near a place.
class CellGrid {
  public:
    // Members must not be empty, as the first one seeds the origin, and their points must be
    // finite. The origin becomes the lowest corner, so members get no negative cell index.
    CellGrid(const std::vector<Point>& points, const std::vector<std::size_t>& members,
             double cell)
        : points_(points) {
        origin_ = points[members.front()];
        double extent = 0.0;
        for (std::size_t i : members) {
            origin_.x = std::min(origin_.x, points[i].x);
            origin_.y = std::min(origin_.y, points[i].y);
            origin_.z = std::min(origin_.z, points[i].z);
        }
        for (std::size_t i : members) {
            extent = std::max({extent, points[i].x - origin_.x, points[i].y - origin_.y,
                               points[i].z - origin_.z});
        }
        // At most 2^20 cells along an axis, so that a key packs three of them.
        cell_ = std::max(cell, extent / static_cast<double>(kSide - 2));
        // Sorting by key and then by index puts each cell's members side by side in order_, so a
        // cell needs only its start and its count. Keys 5, 5, 9 give cell 5 the pair (0, 2) and
        // cell 9 the pair (2, 1).
        std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
        keyed.reserve(members.size());
        for (std::size_t i : members)
            keyed.emplace_back(Key(Cell(points[i])), i);
        std::sort(keyed.begin(), keyed.end());
        order_.reserve(keyed.size());
        for (std::size_t k = 0; k < keyed.size(); ++k) {
            if (k == 0 || keyed[k].first != keyed[k - 1].first)
                cells_[keyed[k].first] = {k, 0};
            ++cells_[keyed[k].first].second;
            order_.push_back(keyed[k].second);
        }
    }

    // Calls visit(index) for every point within radius of p.
    template <class Visit>
    void Near(const Point& p, double radius, Visit visit) const {
        // Enough cells on each side to cover the ball wherever p lies in its own cell: a radius of
        // one cell size gives 1, so 27 cells are looked up. Visits come cell by cell, not in the
        // cloud's order, so callers that need an order sort afterwards.
        const long reach = static_cast<long>(std::ceil(radius / cell_));
        const Index c = Cell(p);
        for (long dx = -reach; dx <= reach; ++dx) {
            for (long dy = -reach; dy <= reach; ++dy) {
                for (long dz = -reach; dz <= reach; ++dz) {
                    const Index n{c.x + dx, c.y + dy, c.z + dz};
                    // Indices outside the grid must not reach Key: a negative one would turn into
                    // a huge unsigned number and spill over the other two fields.
                    if (n.x < 0 || n.y < 0 || n.z < 0 || n.x >= kSide || n.y >= kSide ||
                        n.z >= kSide)
                        continue;
                    const auto found = cells_.find(Key(n));
                    if (found == cells_.end())
                        continue;
                    for (std::size_t k = found->second.first;
                         k < found->second.first + found->second.second; ++k) {
                        // The block of cells is larger than the ball, so each point's distance is
                        // still tested.
                        if (Distance(points_[order_[k]], p) <= radius)
                            visit(order_[k]);
                    }
                }
            }
        }
    }

    // The member of each occupied cell that comes first in the cloud, in the
    // cloud's order.
    std::vector<std::size_t> FirstOfEachCell() const {
        std::vector<std::size_t> first;
        first.reserve(cells_.size());
        for (const auto& cell : cells_) {
            std::size_t lowest = order_[cell.second.first];
            for (std::size_t k = cell.second.first; k < cell.second.first + cell.second.second; ++k)
                lowest = std::min(lowest, order_[k]);
            first.push_back(lowest);
        }
        // An unordered_map is walked in no specified order; sorting makes the result independent
        // of it.
        std::sort(first.begin(), first.end());
        return first;
    }

  private:
    // The cell size is raised where needed so that the farthest member falls in index kSide - 2 at
    // most, inside the limit that Near tests.
    static constexpr long kSide = 1L << 20;
    struct Index {
        long x, y, z;
    };
    Index Cell(const Point& p) const {
        // Clamped while still a double, since converting a value too large for a long is
        // undefined. Places far outside the grid end up at -1 or kSide, which belong to no cell.
        auto axis = [this](double v, double o) {
            const double k = std::floor((v - o) / cell_);
            return static_cast<long>(std::max(-1.0, std::min(k, static_cast<double>(kSide))));
        };
        return {axis(p.x, origin_.x), axis(p.y, origin_.y), axis(p.z, origin_.z)};
    }
    // Three fields of 21 bits, each wide enough for an index below 2^20, so different cells get
    // different keys. Cell (0, 1, 3) gives 2097152 + 3 = 2097155.
    static std::uint64_t Key(const Index& i) {
        return static_cast<std::uint64_t>(i.x) << 42 | static_cast<std::uint64_t>(i.y) << 21 |
               static_cast<std::uint64_t>(i.z);
    }

    // Held by reference: the points must outlive the grid and stay unchanged while it is in use.
    const std::vector<Point>& points_;
    Point origin_;
    double cell_ = 1.0;
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> cells_;
    std::vector<std::size_t> order_;
};

// The unit normal of the points near p (the direction of their least spread),
// oriented toward +z; false when there are too few of them or they lie on a
// line.
bool LocalNormal(const std::vector<Point>& cloud, const CellGrid& grid, const Point& p,
                 double radius, Point* normal) {
    // Sums are taken relative to p, not the cloud's origin, so that large coordinates do not
    // swallow the small differences the normal depends on.
    std::size_t n = 0;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    Eigen::Matrix3d products = Eigen::Matrix3d::Zero();
    grid.Near(p, radius, [&](std::size_t i) {
        const Eigen::Vector3d d(cloud[i].x - p.x, cloud[i].y - p.y, cloud[i].z - p.z);
        sum += d;
        products += d * d.transpose();
        ++n;
    });
    if (n < kFewestNeighbours)
        return false;
    const Eigen::Vector3d mean = sum / static_cast<double>(n);
    // The mean of the products less the product of the means: this moves the reference from p to
    // the neighbours' own centroid without a second pass over them.
    const Eigen::Matrix3d covariance = products / static_cast<double>(n) - mean * mean.transpose();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
    eigen.computeDirect(covariance);
    // The middle eigenvalue is close to zero beside the largest when the neighbours lie on a line,
    // and the direction of least spread is then arbitrary.
    if (!(eigen.eigenvalues()(1) > 1e-6 * eigen.eigenvalues()(2)))
        return false;
    Eigen::Vector3d v = eigen.eigenvectors().col(0);
    // The direction matters to VoteCentres, which steps against the normal to get from the upper
    // surface down to the centre.
    if (v(2) < 0.0)
        v = -v;
    normal->x = v(0);
    normal->y = v(1);
    normal->z = v(2);
    return true;
}

// Works on its own copy, as nth_element reorders it. For an even count it gives the upper of the
// two middle values: 3 for 1, 2, 3, 4.
double Median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                     values.end());
    return values[mid];
}

// 1.4826 times the median absolute deviation: the standard deviation of
// normal residuals, blind to a few large ones.
double RobustSpread(const std::vector<double>& residuals) {
    // For -1, 0, 1, 2, 100 the median is 1, the deviations are 2, 1, 0, 1, 99 and their median is
    // 1, so the spread is 1.4826 despite the 100.
    const double centre = Median(residuals);
    std::vector<double> deviations;
    deviations.reserve(residuals.size());
    for (double r : residuals)
        deviations.push_back(std::fabs(r - centre));
    return kRobustSpread * Median(std::move(deviations));
}

// Keeps the order of which, so the k-th point returned belongs to the k-th index.
std::vector<Point> Gather(const std::vector<Point>& cloud, const std::vector<std::size_t>& which) {
    std::vector<Point> points;
    points.reserve(which.size());
    for (std::size_t i : which)
        points.push_back(cloud[i]);
    return points;
}

// The candidates: centres of dense clusters of votes, densest first.
std::vector<Point> VoteCentres(const std::vector<Point>& cloud,
                               const std::vector<std::size_t>& valid, const CellGrid& grid,
                               double radius, double normalRadius, double rimCosine, int most) {
    std::vector<Point> votes;
    // On a sphere of the right radius the votes meet at its centre: with radius 10 around the
    // origin, the point (0, 6, 8) has the normal (0, 0.6, 0.8) and votes for (0, 0, 0). On a flat
    // part they only form a parallel sheet. Points whose normal leans further from +z than the rim
    // angle cast no vote.
    for (std::size_t i : valid) {
        Point n;
        if (!LocalNormal(cloud, grid, cloud[i], normalRadius, &n) || n.z < rimCosine)
            continue;
        votes.push_back({cloud[i].x - radius * n.x, cloud[i].y - radius * n.y,
                         cloud[i].z - radius * n.z});
    }
    std::vector<Point> centres;
    if (votes.empty())
        return centres;
    std::vector<std::size_t> all(votes.size());
    for (std::size_t k = 0; k < all.size(); ++k)
        all[k] = k;
    const double cell = 0.2 * radius;
    const CellGrid voteGrid(votes, all, cell);
    // The density at each vote: the votes within one cell's size of it; the
    // densest votes, each far enough from the denser ones taken, are the
    // candidates.  Only every few votes is weighed where there are many.
    const std::size_t stride = std::max<std::size_t>(1, votes.size() / 50000);
    std::vector<std::pair<std::size_t, std::size_t>> density;  // (count, vote)
    for (std::size_t k = 0; k < votes.size(); k += stride) {
        std::size_t count = 0;
        voteGrid.Near(votes[k], cell, [&count](std::size_t) { ++count; });
        density.emplace_back(count, k);
    }
    // Equal counts go by vote index, so that the candidates do not depend on how the sort treats
    // ties.
    std::sort(density.begin(), density.end(), [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    for (const auto& d : density) {
        // Breaking off is right here because the list is sorted: once one vote has too few
        // neighbours, so have all that follow.
        if (d.first < kFewestVotes || static_cast<int>(centres.size()) >= most)
            break;
        const Point& v = votes[d.second];
        // Votes around a centre already taken belong to the same cluster and would only give the
        // same candidate again.
        bool near = false;
        for (const Point& c : centres)
            near = near || Distance(c, v) < radius;
        if (near)
            continue;
        // The mean of the votes around it.
        Point mean;
        // Never zero at the division, as the vote itself is among those visited. The mean evens
        // out the scatter that noisy normals give to single votes.
        std::size_t n = 0;
        voteGrid.Near(v, cell, [&](std::size_t k) {
            mean.x += votes[k].x;
            mean.y += votes[k].y;
            mean.z += votes[k].z;
            ++n;
        });
        mean.x /= static_cast<double>(n);
        mean.y /= static_cast<double>(n);
        mean.z /= static_cast<double>(n);
        centres.push_back(mean);
    }
    return centres;
}

// The points of a sphere: within band of it and not on its rim.
std::vector<std::size_t> SpherePoints(const std::vector<Point>& cloud, const CellGrid& grid,
                                      const Sphere& s, double band, double rimCosine) {
    std::vector<std::size_t> which;
    // The ball out to the band's outer edge holds every point that can qualify; the test inside
    // then removes those too near the centre.
    grid.Near(s.centre, s.radius + band, [&](std::size_t i) {
        const Point& p = cloud[i];
        const double length = Distance(p, s.centre);
        // The second condition compares the angle from +z at the centre with the rim angle,
        // without dividing by length. With a rim angle of 60 degrees the cosine is 0.5, so a point
        // 10 from the centre must lie at least 5 above it.
        if (std::fabs(length - s.radius) <= band && p.z - s.centre.z >= rimCosine * length)
            which.push_back(i);
    });
    // Increasing order is needed by RefineSphere, which compares whole lists to see whether a
    // round changed anything, and by Shared, which walks two of them side by side.
    std::sort(which.begin(), which.end());
    return which;
}

// Leaves out the share of the points that makes the range smallest, refits,
// and gives the figures of that fit; false with the reason when a fit fails.
bool SphereFromPoints(const std::vector<Point>& cloud, std::vector<std::size_t> which,
                      double diameter, SphereFigures* figures, std::string* why) {
    Sphere s;
    if (!FitSphere(Gather(cloud, which), &s, why))
        return false;
    std::vector<double> residuals;
    for (std::size_t i : which)
        residuals.push_back(RadialDistance(s, cloud[i]));
    // The result holds positions in residuals, which run parallel to which, so each is mapped back
    // to a cloud index below.
    const std::vector<std::size_t> kept = KeepSmallestRange(residuals, kLeftOutShare);
    std::vector<std::size_t> used;
    for (std::size_t k : kept)
        used.push_back(which[k]);
    // With nothing left out the first fit already is the final one. Otherwise 1000 points lose 3
    // and the sphere is fitted again to the other 997.
    if (used.size() != which.size() && !FitSphere(Gather(cloud, used), &s, why))
        return false;
    // Taken again from the final sphere and the kept points only, so that the form error belongs
    // to the same fit as the diameter.
    residuals.clear();
    for (std::size_t i : used)
        residuals.push_back(RadialDistance(s, cloud[i]));
    figures->sphere = s;
    figures->diameter = 2.0 * s.radius;
    figures->formError = Range(residuals);
    // Signed: positive for a sphere measured larger than the nominal diameter.
    figures->sizeError = figures->diameter - diameter;
    figures->leftOut = which.size() - used.size();
    figures->used = std::move(used);
    return true;
}

// From a candidate centre to the sphere's figures; false with the reason when
// no sphere of the nominal size is there.
bool RefineSphere(const std::vector<Point>& cloud, const CellGrid& grid, const Point& centre,
                  const SphereSearch& search, double rimCosine, SphereFigures* figures,
                  std::string* why) {
    const double nominal = 0.5 * search.diameter;
    // Starts from the nominal radius and a wide band, a quarter of that radius, because a centre
    // from votes is only roughly right. For a diameter of 20 the first round takes points 7.5 to
    // 12.5 from the centre.
    Sphere s{centre, nominal};
    double band = 0.25 * nominal;
    std::vector<std::size_t> which, last;
    for (int round = 0; round < kMostRefinements; ++round) {
        which = SpherePoints(cloud, grid, s, band, rimCosine);
        if (which.size() < kFewestSpherePoints) {
            *why = "only " + std::to_string(which.size()) + " points near a sphere candidate";
            return false;
        }
        // The same points as in the round before would give the same fit, so the alternation has
        // settled. The first round cannot stop here, as last is still empty and which is not.
        if (which == last)
            break;
        if (!FitSphere(Gather(cloud, which), &s, why))
            return false;
        // Checked in each round, so that a candidate drifting towards a larger or smaller shape is
        // dropped before its band follows it.
        if (std::fabs(2.0 * s.radius - search.diameter) > search.sizeShare * search.diameter) {
            *why = "a sphere of diameter " + std::to_string(2.0 * s.radius) + " (not the nominal)";
            return false;
        }
        std::vector<double> residuals;
        for (std::size_t i : which)
            residuals.push_back(RadialDistance(s, cloud[i]));
        // The band tightens to the scatter actually seen. The floor of 1 % of the radius, 0.1 for
        // a radius of 10, keeps it from closing to nothing on nearly exact points.
        band = std::max(kBandSpreads * RobustSpread(residuals), 0.01 * nominal);
        last = which;
    }
    if (!SphereFromPoints(cloud, which, search.diameter, figures, why))
        return false;
    // The refit after leaving points out can move the diameter, so the limit is applied once more
    // to the final figure.
    if (std::fabs(figures->sizeError) > search.sizeShare * search.diameter) {
        *why = "a sphere of another diameter";
        return false;
    }
    return true;
}

// Counts common indices in one pass by advancing the smaller side; both lists must be increasing.
// 1, 3, 5 and 3, 4, 5 share 2.
std::size_t Shared(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++n;
            ++i;
            ++j;
        }
    }
    return n;
}

// Three decimals, so 17.75 reads 17.750; snprintf cuts a longer text to fit the buffer.
std::string Millimetres(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

std::string Where(const Point& p) {
    return "(" + Millimetres(p.x) + ", " + Millimetres(p.y) + ", " + Millimetres(p.z) + ")";
}

// Gives indices rather than points, so that later results still refer to the caller's cloud. One
// NaN or infinite coordinate would otherwise spoil the grid's origin and the fits.
std::vector<std::size_t> ValidPoints(const std::vector<Point>& cloud) {
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        if (Finite(cloud[i]))
            valid.push_back(i);
    }
    return valid;
}

// A small, fully specified generator (splitmix64): the same plane search on
// every platform.
class Sequence {
  public:
    // n must not be zero, as it is the divisor.
    std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

  private:
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A fixed start: each new Sequence gives the same draws, so the same cloud gives the same
    // plate.
    std::uint64_t state_ = 1;
};

}  // namespace

// Positive when the centres lie further apart than the given distance.
double SpacingError(const Sphere& a, const Sphere& b, double distance) {
    return Distance(a.centre, b.centre) - distance;
}

SphereFinding FindSpheres(const std::vector<Point>& cloud, const SphereSearch& search) {
    SphereFinding finding;
    // Written as negated comparisons so that a NaN diameter or rim angle is refused too.
    if (!(search.diameter > 0.0) || !std::isfinite(search.diameter) || search.count < 1 ||
        !(search.rimAngle > 0.0 && search.rimAngle <= 90.0)) {
        finding.problem = "a sphere search needs a positive diameter, a count of at least 1 and "
                          "a rim angle from 0 to 90 degrees";
        return finding;
    }
    const std::vector<std::size_t> valid = ValidPoints(cloud);
    // FitSphere is called only for its message about too few points, which goes straight into the
    // problem.
    if (valid.size() < 4) {
        Sphere unused;
        FitSphere(Gather(cloud, valid), &unused, &finding.problem);
        return finding;
    }
    const double radius = 0.5 * search.diameter;
    const double rimCosine = std::cos(search.rimAngle * kPi / 180.0);
    // For a diameter of 20 the radius is 10, normals come from points within about 3.33, and the
    // voters are one point per cube of about 0.83.
    const double normalRadius = radius / 3.0;
    const CellGrid grid(cloud, valid, normalRadius);
    const std::vector<std::size_t> voters =
        CellGrid(cloud, valid, kVoterCell * normalRadius).FirstOfEachCell();
    // Two grids with different uses: this one holds only the voters and serves the normals, while
    // grid holds all valid points, from which the spheres are measured.
    const CellGrid voterGrid(cloud, voters, normalRadius);
    const std::vector<Point> centres = VoteCentres(cloud, voters, voterGrid, radius, normalRadius,
                                                   rimCosine, search.count + kSpareCandidates);

    std::vector<SphereFigures> found;
    std::string lastWhy;
    for (const Point& c : centres) {
        SphereFigures figures;
        std::string why;
        if (!RefineSphere(cloud, grid, c, search, rimCosine, &figures, &why)) {
            // Only the last refusal is kept; it is added to the problem when no sphere at all is
            // found.
            lastWhy = why;
            continue;
        }
        // Two candidates that settle on mostly the same points are one sphere.
        bool same = false;
        for (SphereFigures& f : found) {
            const std::size_t shared = Shared(f.used, figures.used);
            // More than half of the smaller set must be shared. Sets of 400 and 100 points with 60
            // in common are one sphere, as 120 > 100, and the one with 400 is kept.
            if (2 * shared > std::min(f.used.size(), figures.used.size())) {
                same = true;
                if (figures.used.size() > f.used.size())
                    f = std::move(figures);
                break;
            }
        }
        if (!same)
            found.push_back(std::move(figures));
    }
    // Solid spheres cannot lie closer than their diameter: two that do are
    // parts of one blob, and neither can be measured.
    for (std::size_t a = 0; a < found.size(); ++a) {
        for (std::size_t b = a + 1; b < found.size(); ++b) {
            const double d = Distance(found[a].sphere.centre, found[b].sphere.centre);
            // The slack of a tenth leaves room for measuring errors between spheres that touch:
            // with a diameter of 20, only centres less than 18 apart are refused. No spheres are
            // handed back then.
            if (d < 0.9 * search.diameter) {
                finding.problem = "spheres at " + Where(found[a].sphere.centre) + " and " +
                                  Where(found[b].sphere.centre) + " lie " + Millimetres(d) +
                                  " apart, closer than their diameter of " +
                                  Millimetres(search.diameter) + ": they cannot be told apart";
                return finding;
            }
        }
    }
    // Puts the spheres seen with the most points first, so that the cut to the count asked for
    // drops the weakest. Being stable, it leaves equal ones in the order of their candidates.
    std::stable_sort(found.begin(), found.end(), [](const SphereFigures& a, const SphereFigures& b) {
        return a.used.size() > b.used.size();
    });
    if (found.size() < static_cast<std::size_t>(search.count)) {
        finding.problem = "found " + std::to_string(found.size()) + " sphere" +
                          (found.size() == 1 ? "" : "s") + " of diameter " +
                          Millimetres(search.diameter) + " where " +
                          std::to_string(search.count) + " were asked for";
        if (found.empty() && !lastWhy.empty())
            finding.problem += " (" + lastWhy + ")";
        else if (centres.empty())
            finding.problem += " (no part of the cloud is curved like such a sphere)";
        // The spheres that were found are returned along with the problem, so a caller must look
        // at the problem and not just at whether the list is empty.
        finding.spheres = std::move(found);
        return finding;
    }
    // Can only shorten the list, since fewer spheres than asked for have already led to a return.
    found.resize(static_cast<std::size_t>(search.count));
    // The final order goes by position, x and then y, and no longer by the number of points, which
    // can change from one cloud to the next.
    std::sort(found.begin(), found.end(), [](const SphereFigures& a, const SphereFigures& b) {
        return a.sphere.centre.x < b.sphere.centre.x ||
               (a.sphere.centre.x == b.sphere.centre.x && a.sphere.centre.y < b.sphere.centre.y);
    });
    finding.spheres = std::move(found);
    return finding;
}

PlaneFinding FindPlate(const std::vector<Point>& cloud) {
    PlaneFinding finding;
    const std::vector<std::size_t> valid = ValidPoints(cloud);
    // As in FindSpheres, the fit is called here for its message alone.
    if (valid.size() < 3) {
        Plane unused;
        FitPlane(Gather(cloud, valid), &unused, &finding.problem);
        return finding;
    }
    Point lo = cloud[valid.front()], hi = lo;
    for (std::size_t i : valid) {
        lo = {std::min(lo.x, cloud[i].x), std::min(lo.y, cloud[i].y), std::min(lo.z, cloud[i].z)};
        hi = {std::max(hi.x, cloud[i].x), std::max(hi.y, cloud[i].y), std::max(hi.z, cloud[i].z)};
    }
    // The diagonal of the bounding box sets the scale, so the search works in any unit. A field of
    // 200 by 150 has a diagonal of 250 and a starting tolerance of 0.5.
    const double diagonal = Distance(lo, hi);
    const double tolerance = 0.002 * diagonal;

    // RANSAC over a fixed subsample of the points.
    std::vector<std::size_t> sample;
    // The division rounds down, so the sample can exceed the constant: 50000 points give a stride
    // of 2 and 25000 samples. It stays below twice the constant.
    const std::size_t stride = std::max<std::size_t>(1, valid.size() / kMostPlaneScorePoints);
    for (std::size_t k = 0; k < valid.size(); k += stride)
        sample.push_back(valid[k]);
    Sequence sequence;
    Plane best;
    std::size_t bestCount = 0;
    bool any = false;
    for (int trial = 0; trial < kPlaneTrials; ++trial) {
        // The three draws are independent and may repeat a point. Such a triple spans no plane, so
        // FitPlane turns it down and only the trial is lost.
        const Point& a = cloud[sample[sequence.Below(sample.size())]];
        const Point& b = cloud[sample[sequence.Below(sample.size())]];
        const Point& c = cloud[sample[sequence.Below(sample.size())]];
        Plane plane;
        if (!FitPlane({a, b, c}, &plane, nullptr))
            continue;
        std::size_t count = 0;
        for (std::size_t i : sample)
            count += std::fabs(PlaneDistance(plane, cloud[i])) <= tolerance ? 1 : 0;
        // Of planes with equal counts the first is kept.
        if (count > bestCount) {
            bestCount = count;
            best = plane;
            any = true;
        }
    }
    if (!any) {
        // Every trial drew points on a line: the whole cloud may be one.
        if (!FitPlane(Gather(cloud, valid), &best, &finding.problem))
            return finding;
    }

    // From here on all valid points take part, not just the sample, and the plane is fitted to
    // every point within the band instead of three.
    double band = tolerance;
    std::vector<std::size_t> which, last;
    for (int round = 0; round < kMostRefinements; ++round) {
        which.clear();
        for (std::size_t i : valid) {
            if (std::fabs(PlaneDistance(best, cloud[i])) <= band)
                which.push_back(i);
        }
        // An unchanged set means best is already the fit to exactly these points.
        if (which == last)
            break;
        if (!FitPlane(Gather(cloud, which), &best, &finding.problem))
            return finding;
        std::vector<double> residuals;
        for (std::size_t i : which)
            residuals.push_back(PlaneDistance(best, cloud[i]));
        // The floor, 0.0025 for a diagonal of 250, keeps points that differ only by rounding from
        // being shut out when the plate is nearly exact.
        band = std::max(kBandSpreads * RobustSpread(residuals), 1e-5 * diagonal);
        last = which;
    }
    // The loop's residuals are gone, so they are taken anew from the settled plane; their
    // positions match those in which.
    std::vector<double> residuals;
    for (std::size_t i : which)
        residuals.push_back(PlaneDistance(best, cloud[i]));
    std::vector<std::size_t> used;
    for (std::size_t k : KeepSmallestRange(residuals, kLeftOutShare))
        used.push_back(which[k]);
    if (used.size() != which.size() && !FitPlane(Gather(cloud, used), &best, &finding.problem))
        return finding;
    // The flatness is the range over the kept points against the final plane, so the residuals
    // from before the refit cannot be reused.
    residuals.clear();
    for (std::size_t i : used)
        residuals.push_back(PlaneDistance(best, cloud[i]));
    finding.plate.plane = best;
    finding.plate.flatness = Range(residuals);
    finding.plate.leftOut = which.size() - used.size();
    finding.plate.used = std::move(used);
    return finding;
}

}  // namespace acceptance
