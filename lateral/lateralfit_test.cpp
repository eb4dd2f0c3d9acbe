/*
 * Checks corner finding, ordering and the camera fit against a simulated rig whose geometry is
 * known at every pixel. The tests render noisy recordings of a board, take their magnitude and
 * pass it to FindCorners. OrderCorners has to run before Fit or PolynomialModel, because a
 * corner's place on the board is read from its index. LateralErrors then judges the fitted rays
 * over the whole image and not just at the corners, so that bending outside the board shows. Fixed
 * seeds make the noise repeat from run to run.
 */
#include "lateralfit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <complex>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "fringemodel.h"

namespace {

// The simulated rig of the demo, with a lens of two radial terms.
fringemodel::Setup Rig() {
    // Only the two lens terms are set. The calls that pass 640 x 480 by hand rely on the setup's
    // default image size being just that.
    fringemodel::Setup setup;
    setup.lensRadial1 = 0.05;
    setup.lensRadial2 = 0.0075;
    return setup;
}

// Normally distributed noise whose sequence follows from the seed alone. The output of
// std::normal_distribution may differ between standard libraries, which would shift results
// measured against limits this tight.
class Normal {
  public:
    explicit Normal(std::uint64_t seed) : state_(seed) {}
    double operator()() {
        // The Box-Muller transform: two uniform draws make one value of mean 0 and deviation 1, so
        // each call advances the state twice. For example u = v = 0.5 gives sqrt(1.386) * cos(pi)
        // = -1.177.
        const double u = Uniform(), v = Uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

  private:
    double Uniform() {
        // The state only ever moves by a fixed step, and the mixing works on a copy. The unsigned
        // arithmetic wraps modulo 2^64 by definition.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits are as many as a double holds exactly. The added half keeps the result
        // above zero, at least 0.5 / 2^53, because the caller takes its logarithm.
        return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
    }
    std::uint64_t state_;
};

std::vector<float> Magnitude(const std::vector<std::complex<float>>& image) {
    std::vector<float> out;
    for (const std::complex<float>& z : image)
        out.push_back(std::abs(z));
    return out;
}

std::vector<lateral::BoardView> FindViews(const fringemodel::FringeModel& model,
                                          const board::Board& layout, double noise) {
    // One generator runs on through all the heights, so their noise differs; creating it inside
    // the loop would give every height the same noise.
    Normal normal(7);
    std::vector<lateral::BoardView> views;
    for (double h : layout.heights) {
        const std::vector<float> image =
            Magnitude(board::Recording(model, layout, h, noise, normal));
        lateral::BoardView view;
        view.height = h;
        std::string why;
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void. A view whose corners were not found is therefore still added, after the failure
        // has been recorded.
        EXPECT_TRUE(lateral::FindCorners(image.data(), model.GetSetup().width,
                                         model.GetSetup().height, layout.columns, layout.rows,
                                         &view.corners, &why))
            << why;
        views.push_back(view);
    }
    return views;
}

// Distances in the board's plane, in mm, over all compared pixels and heights together.
struct Errors {
    double rms = 0, p99 = 0, largest = 0;
};

// The model's points against the simulator's at the given heights over every
// pixel, after the best rotation and shift in the plane.
Errors LateralErrors(const lateral::Model& m, const fringemodel::FringeModel& model,
                     const std::vector<double>& heights) {
    // The points of all heights form one set, so a single rotation and shift has to serve them
    // all. A sideways drift from one height to the next stays in the error.
    std::vector<double> px, py, qx, qy;
    for (double z : heights) {
        for (int r = 0; r < m.height; ++r) {
            for (int c = 0; c < m.width; ++c) {
                double x, y, w[3];
                m.Point(static_cast<std::size_t>(r * m.width + c), z, &x, &y);
                model.WorldPoint(c, r, z, w);
                px.push_back(x);
                py.push_back(y);
                qx.push_back(w[0]);
                qy.push_back(w[1]);
            }
        }
    }
    const double n = static_cast<double>(px.size());
    double mpx = 0, mpy = 0, mqx = 0, mqy = 0;
    for (std::size_t i = 0; i < px.size(); ++i) {
        mpx += px[i] / n;
        mpy += py[i] / n;
        mqx += qx[i] / n;
        mqy += qy[i] / n;
    }
    // sc and ss sum the dot and cross products of the centred pairs. Turning the model's points by
    // t gives an overlap of sc * cos(t) + ss * sin(t), largest at t = atan2(ss, sc). Scale is not
    // fitted and no rotation undoes a mirroring, so both count as error.
    double sc = 0, ss = 0;
    for (std::size_t i = 0; i < px.size(); ++i) {
        const double ax = px[i] - mpx, ay = py[i] - mpy, bx = qx[i] - mqx, by = qy[i] - mqy;
        sc += ax * bx + ay * by;
        ss += ax * by - ay * bx;
    }
    const double angle = std::atan2(ss, sc);
    std::vector<double> e;
    Errors out;
    double sum = 0;
    for (std::size_t i = 0; i < px.size(); ++i) {
        const double ax = px[i] - mpx, ay = py[i] - mpy;
        const double ex = std::cos(angle) * ax - std::sin(angle) * ay + mqx - qx[i];
        const double ey = std::sin(angle) * ax + std::cos(angle) * ay + mqy - qy[i];
        e.push_back(std::hypot(ex, ey));
        sum += ex * ex + ey * ey;
    }
    std::sort(e.begin(), e.end());
    out.rms = std::sqrt(sum / n);
    // The rank is rounded down without interpolation: three heights of 640 x 480 pixels give n =
    // 921600 and index 912383.
    out.p99 = e[static_cast<std::size_t>(0.99 * (n - 1))];
    out.largest = e.back();
    return out;
}

// The alternative to a camera model: per height a cubic polynomial from pixel
// to board point through that height's corners, and per pixel the straight
// line through the heights' points.
lateral::Model PolynomialModel(const std::vector<lateral::BoardView>& views, int columns,
                               double square, int width, int height) {
    auto terms = [](double x, double y, double t[10]) {
        // Pixels are centred and scaled to about -1 to 1: column 0 gives -1, row 0 gives -0.75.
        // The normal equations hold products up to the sixth power, which for raw pixel numbers
        // would span too many magnitudes for a stable elimination.
        const double u = (x - 320) / 320, v = (y - 240) / 320;
        const double p[10] = {1, u, v, u * u, u * v, v * v, u * u * u, u * u * v, u * v * v,
                              v * v * v};
        std::copy(p, p + 10, t);
    };
    std::vector<std::array<double, 20>> coefficients;  // per view: X's then Y's
    for (const lateral::BoardView& view : views) {
        // The normal equations of the least-squares fit, summed corner by corner. X and Y share
        // the matrix ata and differ only in their right sides.
        double ata[10][10] = {}, atx[10] = {}, aty[10] = {};
        for (std::size_t k = 0; k < view.corners.size(); ++k) {
            double t[10];
            terms(view.corners[k].x, view.corners[k].y, t);
            // The position comes from the index, so the views must already be ordered. With 9
            // columns and squares of 20 mm, k = 13 is corner (4, 1) at (80, 20).
            const double bx = static_cast<double>(k % static_cast<std::size_t>(columns)) * square;
            const double by = static_cast<double>(k / static_cast<std::size_t>(columns)) * square;
            for (int i = 0; i < 10; ++i) {
                atx[i] += t[i] * bx;
                aty[i] += t[i] * by;
                for (int j = 0; j < 10; ++j)
                    ata[i][j] += t[i] * t[j];
            }
        }
        // Gauss-Jordan elimination with partial pivoting, both right sides at once.
        for (int col = 0; col < 10; ++col) {
            // The search starts at the diagonal because the rows above have already served as
            // pivots. Taking the largest entry avoids dividing by a zero or tiny one.
            int pivot = col;
            for (int r = col + 1; r < 10; ++r)
                if (std::fabs(ata[r][col]) > std::fabs(ata[pivot][col]))
                    pivot = r;
            std::swap(ata[col], ata[pivot]);
            std::swap(atx[col], atx[pivot]);
            std::swap(aty[col], aty[pivot]);
            // Rows above the diagonal are cleared as well as those below, so the matrix ends up
            // diagonal and each coefficient is a single division, with no back substitution.
            for (int r = 0; r < 10; ++r) {
                if (r == col)
                    continue;
                // The factor is fixed before the row changes, since the loop below also overwrites
                // ata[r][col].
                const double f = ata[r][col] / ata[col][col];
                for (int j = 0; j < 10; ++j)
                    ata[r][j] -= f * ata[col][j];
                atx[r] -= f * atx[col];
                aty[r] -= f * aty[col];
            }
        }
        std::array<double, 20> c;
        for (int i = 0; i < 10; ++i) {
            c[static_cast<std::size_t>(i)] = atx[i] / ata[i][i];
            c[static_cast<std::size_t>(10 + i)] = aty[i] / ata[i][i];
        }
        coefficients.push_back(c);
    }
    lateral::Model m;
    m.width = width;
    m.height = height;
    // These depend on the heights alone and serve every pixel. szz is zero when all heights are
    // equal, so the views must contain two different ones.
    double mz = 0, szz = 0;
    for (const lateral::BoardView& view : views)
        mz += view.height / static_cast<double>(views.size());
    for (const lateral::BoardView& view : views)
        szz += (view.height - mz) * (view.height - mz);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            double t[10];
            terms(c, r, t);
            double mx = 0, my = 0, sxz = 0, syz = 0;
            std::vector<double> xs, ys;
            for (const auto& k : coefficients) {
                double x = 0, y = 0;
                for (int i = 0; i < 10; ++i) {
                    x += k[static_cast<std::size_t>(i)] * t[i];
                    y += k[static_cast<std::size_t>(10 + i)] * t[i];
                }
                xs.push_back(x);
                ys.push_back(y);
                mx += x / static_cast<double>(views.size());
                my += y / static_cast<double>(views.size());
            }
            for (std::size_t v = 0; v < views.size(); ++v) {
                sxz += (xs[v] - mx) * (views[v].height - mz);
                syz += (ys[v] - my) * (views[v].height - mz);
            }
            // The slopes of the least-squares lines; a and c are the lines' values at height 0.
            // For heights 0 and 20 with x = 1 and 3: mz = 10, szz = 200, sxz = 20, so b = 0.1 and
            // a = 2 - 0.1 * 10 = 1.
            const double b = sxz / szz, d = syz / szz;
            m.a.push_back(static_cast<float>(mx - b * mz));
            m.b.push_back(static_cast<float>(b));
            m.c.push_back(static_cast<float>(my - d * mz));
            m.d.push_back(static_cast<float>(d));
        }
    }
    return m;
}

// The corners of the board as the simulator places them: corner (i, j) of the
// layout, in pixels, by Newton's method on the model's rays.
lateral::Corner TrueCorner(const fringemodel::FringeModel& model, const board::Board& layout,
                           int i, int j, double height) {
    // The board turns about its centre, which lies at the layout's offset. Nine columns put u
    // between -4 and 4 squares; six rows put v between -2.5 and 2.5, with no corner on the centre
    // line.
    const double angle = layout.angle * 3.14159265358979323846 / 180.0;
    const double u = (i - 0.5 * (layout.columns - 1)) * layout.square;
    const double v = (j - 0.5 * (layout.rows - 1)) * layout.square;
    const double wx = layout.offsetX + std::cos(angle) * u - std::sin(angle) * v;
    const double wy = layout.offsetY + std::sin(angle) * u + std::cos(angle) * v;
    double c = 319.5, r = 239.5;
    // A fixed number of steps from the image centre, without a test for convergence.
    for (int it = 0; it < 30; ++it) {
        double p[3], pc[3], pr[3];
        const double h = 1e-4;
        model.WorldPoint(c, r, height, p);
        model.WorldPoint(c + h, r, height, pc);
        model.WorldPoint(c, r + h, height, pr);
        // One-sided differences give the change of X and Y per column (a, e) and per row (b, d).
        // The step solves this 2 x 2 system for the remaining miss. Slightly inexact slopes only
        // slow the approach, because the end point is where ex and ey vanish.
        const double a = (pc[0] - p[0]) / h, b = (pr[0] - p[0]) / h;
        const double e = (pc[1] - p[1]) / h, d = (pr[1] - p[1]) / h;
        const double ex = wx - p[0], ey = wy - p[1], det = a * d - b * e;
        c += (d * ex - b * ey) / det;
        r += (-e * ex + a * ey) / det;
    }
    return {c, r};
}

TEST(LateralFit, CornersLieWhereTheSimulatorPutThem) {
    const fringemodel::FringeModel model(Rig());
    const board::Board layout;
    // These views are not put into board order, so each true corner is matched with the nearest
    // found one and not by index.
    const std::vector<lateral::BoardView> views = FindViews(model, layout, 0.01);
    for (const lateral::BoardView& view : views) {
        // Stops the test here on a wrong count, because the averages below divide by 9 x 6 = 54.
        ASSERT_EQ(view.corners.size(), 54u);
        double sum = 0, mx = 0, my = 0;
        for (int j = 0; j < layout.rows; ++j) {
            for (int i = 0; i < layout.columns; ++i) {
                const lateral::Corner t = TrueCorner(model, layout, i, j, view.height);
                double best = 1e9, bx = 0, by = 0;
                for (const lateral::Corner& k : view.corners) {
                    const double dd = std::hypot(k.x - t.x, k.y - t.y);
                    if (dd < best) {
                        best = dd;
                        bx = k.x - t.x;
                        by = k.y - t.y;
                    }
                }
                sum += best * best;
                mx += bx / 54;
                my += by / 54;
            }
        }
        const double rms = std::sqrt(sum / 54);
        std::printf("height %g: corners off by %.4f px rms, %.4f %.4f px on average\n",
                    view.height, rms, mx, my);
        EXPECT_LT(rms, 0.015) << view.height;
        // The limit on the mean is tighter because it looks for a shift common to all corners:
        // independent scatter of 0.015 px averages out to about 0.015 / sqrt(54) = 0.002 px.
        EXPECT_LT(std::hypot(mx, my), 0.005) << view.height;
    }
}

TEST(LateralFit, ASingleRadialTermExtrapolatesBestOverTheWholeImage) {
    const fringemodel::FringeModel model(Rig());
    const board::Board layout;
    std::vector<lateral::BoardView> views = FindViews(model, layout, 0.01);
    std::string why;
    ASSERT_TRUE(lateral::OrderCorners(&views, layout.columns, layout.rows, &why)) << why;
    const std::vector<double> heights{0.0, 17.5, 35.0};
    std::vector<double> rms;
    for (int terms = 0; terms <= 3; ++terms) {
        lateral::FitOptions options;
        options.radialTerms = terms;
        lateral::Model m;
        lateral::FitReport report;
        ASSERT_TRUE(lateral::Fit(views, layout.columns, layout.rows, layout.square, 640, 480,
                                 options, &m, &report, &why))
            << why;
        const Errors e = LateralErrors(m, model, heights);
        std::printf("%d radial terms: corners %.4f px, %.4f mm; every pixel %.4f mm rms, p99 "
                    "%.4f, largest %.4f\n",
                    terms, report.reprojectionPx, report.residualMm, e.rms, e.p99, e.largest);
        // Pushed on every pass, so that rms[k] belongs to the fit with k terms.
        rms.push_back(e.rms);
        // Absolute limits apply to the default of one term; the other fits serve only for
        // comparison.
        if (terms == 1) {
            EXPECT_LE(e.rms, 0.01);
            EXPECT_LE(e.p99, 0.03);
            EXPECT_LT(report.reprojectionPx, 0.02);
            EXPECT_LT(report.residualMm, 0.012);
            EXPECT_NEAR(report.cameraHeight, 500.0, 1.0);
        }
    }
    const Errors polynomial =
        LateralErrors(PolynomialModel(views, layout.columns, layout.square, 640, 480), model,
                      heights);
    std::printf("cubic per height: every pixel %.4f mm rms, p99 %.4f, largest %.4f\n",
                polynomial.rms, polynomial.p99, polynomial.largest);
    // The comparison uses the error over every pixel, not the corner residual, which can fall with
    // more terms while the fit gets worse outside the board. Each alternative must be more than
    // twice as far off.
    for (double other : {rms[0], rms[2], rms[3], polynomial.rms})
        EXPECT_GT(other, 2 * rms[1]);
}

TEST(LateralFit, TheOrderIsRightHandedAndTheSameAtEveryHeight) {
    const fringemodel::FringeModel model(Rig());
    const board::Board layout;
    std::vector<lateral::BoardView> views = FindViews(model, layout, 0.01);
    // Copied before ordering, so both sets hold the same corners and can differ only in their
    // order.
    std::vector<lateral::BoardView> turned = views;
    // The same corners found the other way round at the second height, and
    // mirrored at the third.
    std::reverse(turned[1].corners.begin(), turned[1].corners.end());
    // Reversing each row sends (i, j) to (8 - i, j) and flips the handedness. Reversing the whole
    // list, as above, sends it to (8 - i, 5 - j), a half turn that keeps the handedness.
    for (int j = 0; j < layout.rows; ++j) {
        auto row = turned[2].corners.begin() + j * layout.columns;
        std::reverse(row, row + layout.columns);
    }
    std::string why;
    ASSERT_TRUE(lateral::OrderCorners(&views, layout.columns, layout.rows, &why)) << why;
    ASSERT_TRUE(lateral::OrderCorners(&turned, layout.columns, layout.rows, &why)) << why;
    for (std::size_t v = 0; v < views.size(); ++v) {
        for (std::size_t k = 0; k < views[v].corners.size(); ++k) {
            // Exact equality is meant: ordering may move corners about but must not alter their
            // coordinates.
            EXPECT_EQ(views[v].corners[k].x, turned[v].corners[k].x);
            EXPECT_EQ(views[v].corners[k].y, turned[v].corners[k].y);
        }
        // X runs along the columns, Y up the image: right-handed with Z up.
        const lateral::Corner& o = views[v].corners[0];
        // Index 8 is corner (8, 0), the end of the first row, and index 45 = 5 * 9 is corner (0,
        // 5). Image rows grow downward, so Y running up makes the row difference negative.
        const lateral::Corner& x = views[v].corners[8];
        const lateral::Corner& y = views[v].corners[45];
        EXPECT_GT(x.x - o.x, 200);
        EXPECT_LT(y.y - o.y, -130);
    }
    // The model's X and Y meet the simulator's right-handed world after a
    // rotation alone (a mirrored frame would leave metres of error).
    lateral::Model m;
    // The empty options take the default of one radial term, and the null report covers a caller
    // that wants only the model.
    ASSERT_TRUE(lateral::Fit(views, layout.columns, layout.rows, layout.square, 640, 480, {}, &m,
                             nullptr, &why))
        << why;
    EXPECT_LT(LateralErrors(m, model, {0.0, 35.0}).largest, 0.05);
}

TEST(LateralFit, RefusesABoardItCannotUse) {
    const fringemodel::FringeModel model(Rig());
    Normal normal(3);
    board::Board layout;
    std::string why;
    std::vector<lateral::Corner> corners;
    const std::vector<float> image = Magnitude(board::Recording(model, layout, 0.0, 0.01, normal));
    // Another number of corners than the board has.
    EXPECT_FALSE(lateral::FindCorners(image.data(), 640, 480, 8, 6, &corners, &why));
    EXPECT_NE(why.find("no board of 8 x 6 inner corners"), std::string::npos) << why;
    // A board partly outside the image.
    board::Board outside = layout;
    outside.offsetX = 150.0;
    const std::vector<float> cut = Magnitude(board::Recording(model, outside, 0.0, 0.01, normal));
    // Only the refusal is checked here, not the wording of its reason.
    EXPECT_FALSE(lateral::FindCorners(cut.data(), 640, 480, 9, 6, &corners, &why));
    // An image without a board.
    const std::vector<float> flat(640 * 480, 500.0f);
    EXPECT_FALSE(lateral::FindCorners(flat.data(), 640, 480, 9, 6, &corners, &why));
    EXPECT_NE(why.find("one brightness"), std::string::npos) << why;

    // One height only, even when seen twice.
    std::vector<lateral::BoardView> views(2);
    ASSERT_TRUE(lateral::FindCorners(image.data(), 640, 480, 9, 6, &views[0].corners, &why));
    // Both views keep the default height 0. Ordering has to accept them, and it is the fit that
    // must refuse, since a single height says nothing about the slope of a ray.
    views[1] = views[0];
    ASSERT_TRUE(lateral::OrderCorners(&views, 9, 6, &why)) << why;
    lateral::Model m;
    EXPECT_FALSE(lateral::Fit(views, 9, 6, 20.0, 640, 480, {}, &m, nullptr, &why));
    EXPECT_NE(why.find("one height only"), std::string::npos) << why;
    // Heights swapped: the board would shrink toward the camera.
    views[1].height = 20.0;
    const std::vector<float> high = Magnitude(board::Recording(model, layout, 35.0, 0.01, normal));
    ASSERT_TRUE(lateral::FindCorners(high.data(), 640, 480, 9, 6, &views[0].corners, &why));
    // views[0] now holds the board as seen at 35 but labelled 0, and views[1] the board as seen at
    // 0 but labelled 20, so its size in the image falls as the stated height rises.
    views[0].height = 0.0;
    ASSERT_TRUE(lateral::OrderCorners(&views, 9, 6, &why)) << why;
    EXPECT_FALSE(lateral::Fit(views, 9, 6, 20.0, 640, 480, {}, &m, nullptr, &why));
    EXPECT_NE(why.find("does not grow"), std::string::npos) << why;
}

}  // namespace
