#include "lateralfit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace lateral {

namespace {

bool Fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

double Spacing(const std::vector<Corner>& corners, int columns, int rows) {
    double sum = 0.0;
    int count = 0;
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i) {
            const Corner& p = corners[static_cast<std::size_t>(j * columns + i)];
            if (i + 1 < columns) {
                const Corner& q = corners[static_cast<std::size_t>(j * columns + i + 1)];
                sum += std::hypot(q.x - p.x, q.y - p.y);
                ++count;
            }
            if (j + 1 < rows) {
                const Corner& q = corners[static_cast<std::size_t>((j + 1) * columns + i)];
                sum += std::hypot(q.x - p.x, q.y - p.y);
                ++count;
            }
        }
    }
    return count > 0 ? sum / count : 0.0;
}

// One of the grid's symmetries: corner (i, j) of the new order is corner
// Source(i, j) of the old.
struct Order {
    bool flipI, flipJ, transpose;
    int Source(int i, int j, int columns, int rows) const {
        if (flipI)
            i = columns - 1 - i;
        if (flipJ)
            j = rows - 1 - j;
        return transpose ? i * columns + j : j * columns + i;
    }
};

std::vector<Corner> Reordered(const std::vector<Corner>& corners, const Order& order, int columns,
                              int rows) {
    std::vector<Corner> out(corners.size());
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i)
            out[static_cast<std::size_t>(j * columns + i)] =
                corners[static_cast<std::size_t>(order.Source(i, j, columns, rows))];
    }
    return out;
}

// The orders whose X, Y and the height are right-handed for a real camera
// (image x to the right, y down, looking along the optical axis): seen in the
// image, Y turns clockwise from X.
std::vector<std::vector<Corner>> RightHanded(const std::vector<Corner>& corners, int columns,
                                             int rows) {
    std::vector<std::vector<Corner>> out;
    for (int t = 0; t < (columns == rows ? 2 : 1); ++t) {
        for (int f = 0; f < 4; ++f) {
            const Order order{(f & 1) != 0, (f & 2) != 0, t == 1};
            std::vector<Corner> c = Reordered(corners, order, columns, rows);
            const Corner& o = c[0];
            const Corner& x = c[static_cast<std::size_t>(columns - 1)];
            const Corner& y = c[static_cast<std::size_t>((rows - 1) * columns)];
            const double cross = (x.x - o.x) * (y.y - o.y) - (x.y - o.y) * (y.x - o.x);
            if (cross < 0)
                out.push_back(std::move(c));
        }
    }
    return out;
}

// Positions relative to the centroid, scaled to unit rms radius, so that the
// small change of scale between heights does not matter.
std::vector<Corner> Normalised(const std::vector<Corner>& corners) {
    double mx = 0, my = 0;
    for (const Corner& c : corners) {
        mx += c.x;
        my += c.y;
    }
    mx /= static_cast<double>(corners.size());
    my /= static_cast<double>(corners.size());
    double r2 = 0;
    for (const Corner& c : corners)
        r2 += (c.x - mx) * (c.x - mx) + (c.y - my) * (c.y - my);
    const double scale = r2 > 0 ? 1.0 / std::sqrt(r2 / static_cast<double>(corners.size())) : 1.0;
    std::vector<Corner> out;
    for (const Corner& c : corners)
        out.push_back({(c.x - mx) * scale, (c.y - my) * scale});
    return out;
}

}  // namespace

bool FindCorners(const float* image, int width, int height, int columns, int rows,
                 std::vector<Corner>* corners, std::string* why) {
    if (columns < 2 || rows < 2)
        return Fail(why, "a board needs at least 2 x 2 inner corners");
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<float> finite;
    finite.reserve(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        if (std::isfinite(image[i]))
            finite.push_back(image[i]);
    }
    if (finite.size() < 16)
        return Fail(why, "the image has no usable pixels");
    // The brightness range without the extreme pixels, mapped to 0..255.
    const std::size_t lowRank = finite.size() / 200, highRank = finite.size() - 1 - lowRank;
    std::nth_element(finite.begin(), finite.begin() + static_cast<long>(lowRank), finite.end());
    const double lo = finite[lowRank];
    std::nth_element(finite.begin(), finite.begin() + static_cast<long>(highRank), finite.end());
    const double hi = finite[highRank];
    if (!(hi > lo))
        return Fail(why, "the image is of one brightness: no board in it");
    cv::Mat grey(height, width, CV_32F), bytes(height, width, CV_8U);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const float v = image[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
                                  static_cast<std::size_t>(c)];
            const double g = std::isfinite(v) ? std::clamp((v - lo) / (hi - lo), 0.0, 1.0) : 0.0;
            // The refinement divides the illumination out: it takes the
            // magnitude itself, without the offset.
            grey.at<float>(r, c) =
                static_cast<float>(std::isfinite(v) ? 255.0 * std::max(v, 0.0f) / hi : 0.0);
            bytes.at<unsigned char>(r, c) = static_cast<unsigned char>(std::lround(255.0 * g));
        }
    }
    std::vector<cv::Point2f> found;
    if (!cv::findChessboardCorners(bytes, cv::Size(columns, rows), found,
                                   cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE) ||
        found.size() != static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows)) {
        return Fail(why, "no board of " + std::to_string(columns) + " x " + std::to_string(rows) +
                             " inner corners found (is the whole board in view, and are "
                             "those the counts of its inner corners?)");
    }
    std::vector<Corner> coarse;
    for (const cv::Point2f& p : found)
        coarse.push_back({p.x, p.y});
    // A window of a third of the corners' spacing: wide enough to average the
    // noise, narrow enough to see only the four squares at the corner.
    const double spacing = Spacing(coarse, columns, rows);
    const int half = static_cast<int>(std::clamp(spacing / 3.0, 2.0, 15.0));
    // The refinement follows the image's gradients in that window, so three
    // things come first; on simulated boards (0.01 rad of noise, vignetting,
    // a lens) they took the corners' error from 0.056 px (0.019 px with the
    // blur alone) to 0.010 px, and the lateral error over all pixels from
    // about 0.015 to 0.005 mm rms on average over twelve noise seeds:
    //  - the illumination is divided out: its slope (vignetting, the
    //    projector's fall-off) adds a gradient everywhere in the window and
    //    moves every corner toward the brighter side, toward the image centre,
    //    which the fit takes for lens distortion.  The white level is the
    //    local maximum over one and a half squares of the slightly smoothed
    //    image (smoothed first, so that the noise does not raise the maximum
    //    where more white is in view, at the board's border), smoothed again;
    //  - a slight blur (a Gaussian of 1 px) spreads each edge's gradient over a
    //    few pixels instead of one;
    //  - the refinement runs on the image enlarged four times (cubic
    //    interpolation): it samples the window by bilinear interpolation,
    //    whose error at the original scale depends on where an edge falls
    //    within its pixel.
    const int k = static_cast<int>(std::lround(1.5 * spacing)) | 1;
    cv::Mat white;
    cv::GaussianBlur(grey, white, cv::Size(0, 0), 2.0);
    cv::dilate(white, white, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
    cv::GaussianBlur(white, white, cv::Size(0, 0), 0.5 * spacing);
    cv::max(white, 1e-3, white);
    cv::divide(grey, white, grey, 255.0);
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 1.0);
    constexpr int kEnlarge = 4;
    cv::Mat large;
    cv::resize(grey, large, cv::Size(), kEnlarge, kEnlarge, cv::INTER_CUBIC);
    // Pixel centres: x in the enlarged image is (x + 0.5) * 4 - 0.5.
    for (cv::Point2f& p : found) {
        p.x = (p.x + 0.5f) * kEnlarge - 0.5f;
        p.y = (p.y + 0.5f) * kEnlarge - 0.5f;
    }
    cv::cornerSubPix(large, found, cv::Size(half * kEnlarge, half * kEnlarge), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-6));
    for (cv::Point2f& p : found) {
        p.x = (p.x + 0.5f) / kEnlarge - 0.5f;
        p.y = (p.y + 0.5f) / kEnlarge - 0.5f;
    }
    corners->clear();
    for (const cv::Point2f& p : found)
        corners->push_back({p.x, p.y});
    return true;
}

bool OrderCorners(std::vector<BoardView>* views, int columns, int rows, std::string* why) {
    const std::size_t count = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    std::vector<Corner> first;
    for (std::size_t v = 0; v < views->size(); ++v) {
        BoardView& view = (*views)[v];
        if (view.corners.size() != count) {
            return Fail(why, "the board at height " + std::to_string(view.height) + " has " +
                                 std::to_string(view.corners.size()) + " corners, not " +
                                 std::to_string(count));
        }
        std::vector<std::vector<Corner>> candidates = RightHanded(view.corners, columns, rows);
        std::size_t best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const std::vector<Corner>& c = candidates[k];
            double score;
            if (v == 0) {
                const Corner& o = c[0];
                const Corner& x = c[static_cast<std::size_t>(columns - 1)];
                score = (x.x - o.x) / std::hypot(x.x - o.x, x.y - o.y);
            } else {
                const std::vector<Corner> n = Normalised(c);
                score = 0.0;
                for (std::size_t i = 0; i < count; ++i)
                    score -= std::hypot(n[i].x - first[i].x, n[i].y - first[i].y);
            }
            if (score > bestScore) {
                bestScore = score;
                best = k;
            }
        }
        if (candidates.empty())
            return Fail(why, "the corners at height " + std::to_string(view.height) +
                                 " do not form a grid");
        view.corners = candidates[best];
        if (v == 0)
            first = Normalised(view.corners);
    }
    return true;
}

bool Fit(const std::vector<BoardView>& views, int columns, int rows, double square, int width,
         int height, const FitOptions& options, Model* model, FitReport* report,
         std::string* error) {
    const std::size_t count = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    if (!(square > 0.0))
        return Fail(error, "the square size must be positive");
    std::vector<double> distinct;
    for (const BoardView& view : views) {
        if (view.corners.size() != count)
            return Fail(error, "every height needs all " + std::to_string(count) + " corners");
        if (std::none_of(distinct.begin(), distinct.end(),
                         [&](double h) { return std::fabs(h - view.height) < 1e-6; }))
            distinct.push_back(view.height);
    }
    if (distinct.size() < 2) {
        return Fail(error,
                    "the board is seen at one height only: the rays' slopes need the board at "
                    "two or more different heights");
    }

    // A first guess of the focal length from the growth of the board toward
    // the camera: the corners' spacing p at height h is f square / (D - h),
    // so 1 / p = (D - h) / (f square) is a straight line in h.
    double sh = 0, sp = 0, shh = 0, shp = 0;
    for (const BoardView& view : views) {
        const double p = 1.0 / Spacing(view.corners, columns, rows);
        sh += view.height;
        sp += p;
        shh += view.height * view.height;
        shp += view.height * p;
    }
    const double n = static_cast<double>(views.size());
    const double slope = (n * shp - sh * sp) / (n * shh - sh * sh);
    if (!(slope < 0.0)) {
        return Fail(error,
                    "the board does not grow in the image toward the higher heights: are the "
                    "heights those of the recordings, and the board on the plane?");
    }
    const double focal = -1.0 / (slope * square);

    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> imagePoints;
    for (const BoardView& view : views) {
        for (int j = 0; j < rows; ++j) {
            for (int i = 0; i < columns; ++i) {
                const Corner& c = view.corners[static_cast<std::size_t>(j * columns + i)];
                object.emplace_back(static_cast<float>(i * square), static_cast<float>(j * square),
                                    static_cast<float>(view.height));
                imagePoints.emplace_back(static_cast<float>(c.x), static_cast<float>(c.y));
            }
        }
    }
    cv::Mat camera = (cv::Mat_<double>(3, 3) << focal, 0, 0.5 * (width - 1), 0, focal,
                      0.5 * (height - 1), 0, 0, 1);
    cv::Mat distortion = cv::Mat::zeros(1, 5, CV_64F);
    int flags = cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_ZERO_TANGENT_DIST;
    if (options.radialTerms < 1)
        flags |= cv::CALIB_FIX_K1;
    if (options.radialTerms < 2)
        flags |= cv::CALIB_FIX_K2;
    if (options.radialTerms < 3)
        flags |= cv::CALIB_FIX_K3;
    std::vector<cv::Mat> rotations, translations;
    double rms = 0.0;
    try {
        rms = cv::calibrateCamera(
            std::vector<std::vector<cv::Point3f>>{object},
            std::vector<std::vector<cv::Point2f>>{imagePoints}, cv::Size(width, height), camera,
            distortion, rotations, translations, flags,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 500, 1e-15));
    } catch (const cv::Exception& e) {
        return Fail(error, std::string("the camera fit failed: ") + e.what());
    }
    cv::Mat rotation;
    cv::Rodrigues(rotations[0], rotation);
    const cv::Mat rt = rotation.t();
    const cv::Mat centre = -rt * translations[0];
    const double cx0 = centre.at<double>(0), cy0 = centre.at<double>(1),
                 cz0 = centre.at<double>(2);

    // Every pixel's ray: undistorted to the ideal pinhole's image, turned into
    // the board's frame, followed from the camera centre to X = a + b Z.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    cv::Mat sources(static_cast<int>(pixels + count * views.size()), 1, CV_64FC2);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c)
            sources.at<cv::Vec2d>(r * width + c) = cv::Vec2d(c, r);
    }
    for (std::size_t k = 0; k < imagePoints.size(); ++k) {
        const std::size_t v = k / count;
        const Corner& c = views[v].corners[k % count];
        sources.at<cv::Vec2d>(static_cast<int>(pixels + k)) = cv::Vec2d(c.x, c.y);
    }
    cv::Mat ideal;
    cv::undistortPoints(sources, ideal, camera, distortion, cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100,
                                         1e-15));
    const double* R = rotation.ptr<double>();
    auto line = [&](int index, double* a, double* b, double* c, double* d) {
        const cv::Vec2d u = ideal.at<cv::Vec2d>(index);
        // Board-frame direction: R^T (u, v, 1).
        const double dx = R[0] * u[0] + R[3] * u[1] + R[6];
        const double dy = R[1] * u[0] + R[4] * u[1] + R[7];
        const double dz = R[2] * u[0] + R[5] * u[1] + R[8];
        *b = dx / dz;
        *d = dy / dz;
        *a = cx0 - cz0 * *b;
        *c = cy0 - cz0 * *d;
    };
    Model result;
    result.width = width;
    result.height = height;
    result.boardColumns = columns;
    result.boardRows = rows;
    result.square = square;
    for (const BoardView& view : views)
        result.boardHeights.push_back(view.height);
    for (std::vector<float>* m : {&result.a, &result.b, &result.c, &result.d})
        m->resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        double a, b, c, d;
        line(static_cast<int>(i), &a, &b, &c, &d);
        result.a[i] = static_cast<float>(a);
        result.b[i] = static_cast<float>(b);
        result.c[i] = static_cast<float>(c);
        result.d[i] = static_cast<float>(d);
    }

    FitReport fit;
    fit.reprojectionPx = rms;
    double total = 0.0;
    for (std::size_t v = 0; v < views.size(); ++v) {
        double sum = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            double a, b, c, d;
            line(static_cast<int>(pixels + v * count + k), &a, &b, &c, &d);
            const double z = views[v].height;
            const double ex = a + b * z - static_cast<double>(k % static_cast<std::size_t>(columns)) * square;
            const double ey = c + d * z - static_cast<double>(k / static_cast<std::size_t>(columns)) * square;
            const double e2 = ex * ex + ey * ey;
            sum += e2;
            fit.largestResidualMm = std::max(fit.largestResidualMm, std::sqrt(e2));
        }
        total += sum;
        fit.residualMmPerHeight.push_back(std::sqrt(sum / static_cast<double>(count)));
    }
    fit.residualMm = std::sqrt(total / static_cast<double>(count * views.size()));
    fit.fx = camera.at<double>(0, 0);
    fit.fy = camera.at<double>(1, 1);
    fit.cx = camera.at<double>(0, 2);
    fit.cy = camera.at<double>(1, 2);
    const double* k = distortion.ptr<double>();
    const double terms[3] = {k[0], k[1], k[4]};
    for (int t = 0; t < std::clamp(options.radialTerms, 0, 3); ++t)
        fit.radial.push_back(terms[t]);
    fit.cameraHeight = cz0;
    result.reprojectionPx = fit.reprojectionPx;
    result.residualMm = fit.residualMm;
    *model = std::move(result);
    if (report)
        *report = fit;
    return true;
}

}  // namespace lateral
