/*
 * Estimates one phase ripple shared by several planes and takes it out of samples. EstimateRipple
 * copies each plane with enough samples into a PlaneData, then loops: FitPlane fits the harmonics
 * on the plane's current smooth phase, the fits are pooled into one set of coefficients, and the
 * smooth phases are refitted with that ripple removed. After the loop it compares the planes with
 * the pooled value, derives a slope against height and fills in sigmas and significance.
 * Coefficients travel as sine and cosine pairs, harmonic k at 2(k-1) and 2(k-1)+1, while arrays
 * from the numeric toolkit and the surface builder count from 1.
 */
#include "rippleestimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "numeric/svd.h"
#include "numeric/unitarrays.h"
#include "polynomialsurface.h"
#include "surfaceterms.h"

namespace ripple {

namespace {

// Marks a value that could not be determined. Comparisons with it are false, and tests further
// down such as slope > 0.0 rely on that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Fits on each plane's smooth surface of the measured phase, then on that of
// the measured phase less the ripple found so far, until the ripple changes
// by less than kSettled rad.
constexpr int kMostPasses = 30;
constexpr double kSettled = 1e-11;
// Singular values below this share of the largest count as zero.
constexpr double kRankShare = 1e-12;

std::string Inflation(double inflation) {
    char text[128];
    std::snprintf(text, sizeof text,
                  " aliases with the surface and the other harmonics (variance %.3g times its "
                  "own)",
                  inflation);
    return text;
}

// A symmetric d x d matrix (row-major) and its pseudo-inverse through the
// numeric toolkit's SVD; returns the rank.
int PseudoInverse(const std::vector<double>& a, int d, std::vector<double>* inverse) {
    // Sized and zeroed before the early return, so the caller gets a d x d matrix of zeros to add
    // into, or an empty one when d is 0.
    inverse->assign(static_cast<std::size_t>(d) * d, 0.0);
    if (d == 0)
        return 0;
    // The toolkit's arrays run from 1 to d, hence the + 1 on each index where they meet the
    // row-major vectors, which start at 0.
    double** u = matrix(d, d);
    double** v = matrix(d, d);
    double* w = dvector(d);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            u[i + 1][j + 1] = a[static_cast<std::size_t>(i) * d + j];
    // Replaces u by the left singular vectors, so that a = u w v^T; a itself is left as it was.
    dsvdcmp(u, d, d, w, v);
    double largest = 0.0;
    for (int j = 1; j <= d; ++j)
        largest = std::max(largest, w[j]);
    int rank = 0;
    for (int j = 1; j <= d; ++j) {
        // Written as a negation so that a NaN singular value is skipped too. For a matrix of zeros
        // largest is 0 and 0 > 0 fails, which gives rank 0 and an inverse of zeros.
        if (!(w[j] > kRankShare * largest))
            continue;
        ++rank;
        // Adds v_j u_j^T / w_j for each singular value that counts. Directions skipped above add
        // nothing, which is what makes this a pseudo-inverse and keeps tiny divisors out.
        for (int r = 0; r < d; ++r)
            for (int c = 0; c < d; ++c)
                (*inverse)[static_cast<std::size_t>(r) * d + c] +=
                    v[r + 1][j] * u[c + 1][j] / w[j];
    }
    freedvector(w);
    freematrix(v);
    freematrix(u);
    return rank;
}

// One plane's samples and the powers of their coordinates, for the
// surface's values at them.
class PlaneData {
  public:
    // Copies the samples into one array per coordinate, the layout dsurffit takes, so the view's
    // memory is not needed after construction.
    PlaneData(const PlaneView& view, int terms) : terms_(terms) {
        const std::size_t count = view.count;
        x_.resize(count);
        y_.resize(count);
        phase_.resize(count);
        height_.resize(count);
        for (std::size_t m = 0; m < count; ++m) {
            x_[m] = view.samples[m].x;
            y_[m] = view.samples[m].y;
            phase_[m] = view.samples[m].phase;
            height_[m] = view.samples[m].height;
        }
        // One slot more than there are terms, because the exponents are filled and read from index
        // 1; slot 0 is unused.
        px_.resize(static_cast<std::size_t>(terms) + 1);
        py_.resize(static_cast<std::size_t>(terms) + 1);
        tablebuilder::FillXExponents(px_.data(), terms);
        tablebuilder::FillYExponents(py_.data(), terms);
        xPowers_.resize(count * static_cast<std::size_t>(terms));
        yPowers_.resize(count * static_cast<std::size_t>(terms));
        // The powers are worked out once here because Residual runs again and again on the same
        // positions. Term k of sample m sits at m * terms + k - 1: with 15 terms, the first term
        // of sample 2 is at 30.
        for (std::size_t m = 0; m < count; ++m) {
            for (int k = 1; k <= terms; ++k) {
                xPowers_[m * terms + k - 1] = std::pow(x_[m], px_[k]);
                yPowers_[m * terms + k - 1] = std::pow(y_[m], py_[k]);
            }
        }
    }

    std::size_t Count() const { return x_.size(); }
    const std::vector<double>& Phase() const { return phase_; }
    const std::vector<double>& Height() const { return height_; }
    double X(std::size_t m) const { return x_[m]; }
    double Y(std::size_t m) const { return y_[m]; }

    // values less the builder's surface of `terms` terms fitted to them.
    std::vector<double> Residual(std::vector<double> values) {
        double chisq = 0.0;
        const int count = static_cast<int>(Count());
        double* c = tablebuilder::dsurffit(x_.data(), y_.data(), values.data(), &chisq, count,
                                           terms_);
        // Without a fit the values come back unchanged, so a caller that subtracts this result
        // from its input sees a surface of zero.
        if (c == nullptr)
            return values;
        for (std::size_t m = 0; m < Count(); ++m)
            values[m] -= Surface(c, m);
        freedvector(c);
        return values;
    }

    // The coefficients c[1..terms] of the builder's surface fitted to values
    // (empty when it cannot be fitted).
    std::vector<double> Coefficients(std::vector<double> values, int terms) {
        double chisq = 0.0;
        double* c = tablebuilder::dsurffit(x_.data(), y_.data(), values.data(), &chisq,
                                           static_cast<int>(Count()), terms);
        if (c == nullptr)
            return std::vector<double>();
        // Copies slot 0 as well, so that c[k] keeps its index and SurfaceAt can take the number of
        // terms as the size less one.
        std::vector<double> coefficients(c, c + terms + 1);
        freedvector(c);
        return coefficients;
    }

  private:
    // Uses the stored powers, so c must hold terms_ coefficients and m must be one of this plane's
    // own samples. SurfaceAt serves other positions and other term counts.
    double Surface(const double* c, std::size_t m) const {
        double s = 0.0;
        const double* xp = &xPowers_[m * terms_];
        const double* yp = &yPowers_[m * terms_];
        for (int k = 1; k <= terms_; ++k)
            s += (xp[k - 1] * c[k]) * yp[k - 1];
        return s;
    }

    int terms_;
    std::vector<double> x_, y_, phase_, height_;
    std::vector<int> px_, py_;
    std::vector<double> xPowers_, yPowers_;
};

// One plane's joint fit: its harmonics (ks), their coefficients (sine,
// cosine per harmonic), the normal equations M, g of the harmonics after the
// surface is taken out, and the residual variance.
struct PlaneFit {
    // Ascending harmonic numbers that survived the alias test. Entry j owns places 2j (sine) and
    // 2j + 1 (cosine) in value and rhs, and the matching rows and columns of normal.
    std::vector<int> ks;
    std::vector<double> value;
    std::vector<double> normal;  // d x d
    std::vector<double> rhs;
    double variance = 0.0;
    double residualRms = 0.0;
    std::string leftOut;
};

// Fits surface and harmonics jointly in two steps: the surface is first taken out of the phase and
// out of every sine and cosine column, then the harmonics alone are fitted to what remains. Least
// squares gives the same harmonic coefficients this way as one large fit, with a system of only 2
// x harmonics unknowns. Harmonics that cannot be told apart from the surface or from each other
// are dropped one by one and named in leftOut.
PlaneFit FitPlane(PlaneData& data, const std::vector<double>& basisPhase, int harmonics,
                  int terms, double aliasLimit) {
    const std::size_t count = data.Count();
    const std::vector<double> z = data.Residual(data.Phase());
    std::vector<std::vector<double>> raw, columns;
    std::vector<int> ks;
    for (int k = 1; k <= harmonics; ++k) {
        std::vector<double> s(count), c(count);
        for (std::size_t m = 0; m < count; ++m) {
            // Brings the phase into -pi to pi before multiplying by k. As k is whole, the sine and
            // cosine are unchanged, and their argument stays small for phases of many turns.
            const double a = k * std::remainder(basisPhase[m], 6.283185307179586476925286766559);
            s[m] = std::sin(a);
            c[m] = std::cos(a);
        }
        columns.push_back(data.Residual(s));
        columns.push_back(data.Residual(c));
        raw.push_back(std::move(s));
        raw.push_back(std::move(c));
        ks.push_back(k);
    }
    auto dot = [count](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0.0;
        for (std::size_t m = 0; m < count; ++m)
            sum += a[m] * b[m];
        return sum;
    };
    // The squared length of each column before the surface was taken out. Its inverse is the
    // variance factor the coefficient would have if fitted alone, the yardstick for the inflation
    // below.
    std::vector<double> rawNorm(raw.size());
    for (std::size_t j = 0; j < raw.size(); ++j)
        rawNorm[j] = dot(raw[j], raw[j]);

    PlaneFit fit;
    std::vector<int> kept = ks;  // indices into ks
    for (std::size_t i = 0; i < kept.size(); ++i)
        kept[i] = static_cast<int>(i);
    // Drops one harmonic a round and solves again, since removing one can free another that
    // aliased only with it. Each round without a result shortens kept, so the loop ends; with none
    // left d is 0, the test below is false and an empty fit is returned.
    for (;;) {
        const int d = static_cast<int>(2 * kept.size());
        std::vector<double> normal(static_cast<std::size_t>(d) * d), rhs(d);
        for (int a = 0; a < d; ++a) {
            // Maps a place in the reduced system to its column. With harmonics 1 and 3 kept, kept
            // is {0, 2}, and a = 3 gives 2 * 2 + 1 = 5, the cosine of harmonic 3.
            const std::size_t ca = 2 * static_cast<std::size_t>(kept[a / 2]) + a % 2;
            rhs[a] = dot(columns[ca], z);
            for (int b = 0; b < d; ++b) {
                const std::size_t cb = 2 * static_cast<std::size_t>(kept[b / 2]) + b % 2;
                normal[static_cast<std::size_t>(a) * d + b] = dot(columns[ca], columns[cb]);
            }
        }
        std::vector<double> inverse;
        const int rank = PseudoInverse(normal, d, &inverse);
        // The harmonic whose variance the surface and the others inflate most;
        // where the equations are singular, the one the surface leaves least of.
        int worst = -1;
        double worstInflation = 0.0;
        double leastShare = HUGE_VAL;
        for (int a = 0; a < d; ++a) {
            const std::size_t ca = 2 * static_cast<std::size_t>(kept[a / 2]) + a % 2;
            const double share = dot(columns[ca], columns[ca]) / rawNorm[ca];
            // Actual variance factor over that of the column alone: an inverse diagonal of 0.04
            // with a raw norm of 50 gives 2. In a singular system the diagonal of the
            // pseudo-inverse says nothing of the kind, so share decides instead.
            const double inflation =
                rank < d ? HUGE_VAL : inverse[static_cast<std::size_t>(a) * d + a] * rawNorm[ca];
            const bool worse = rank < d ? share < leastShare : inflation > worstInflation;
            if (worst < 0 || worse) {
                worst = a / 2;
                worstInflation = inflation;
                leastShare = share;
            }
        }
        // The negated comparison also drops a harmonic whose inflation is NaN. In the singular
        // case worstInflation is infinite, which selects the wording without a number.
        if (d > 0 && (rank < d || !(worstInflation <= aliasLimit))) {
            const int k = ks[static_cast<std::size_t>(kept[static_cast<std::size_t>(worst)])];
            fit.leftOut += std::string(fit.leftOut.empty() ? "" : "; ") + "harmonic " +
                           std::to_string(k) +
                           (std::isfinite(worstInflation)
                                ? Inflation(worstInflation)
                                : std::string(" aliases with the surface"));
            // Removes sine and cosine together, as worst is a place in kept and not a column.
            kept.erase(kept.begin() + worst);
            continue;
        }
        fit.value.assign(d, 0.0);
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b)
                fit.value[a] += inverse[static_cast<std::size_t>(a) * d + b] * rhs[b];
        std::vector<double> residual = z;
        for (int a = 0; a < d; ++a) {
            const std::size_t ca = 2 * static_cast<std::size_t>(kept[a / 2]) + a % 2;
            for (std::size_t m = 0; m < count; ++m)
                residual[m] -= fit.value[a] * columns[ca][m];
        }
        const double rss = dot(residual, residual);
        // The surface's terms were spent in Residual, so they count along with the d harmonic
        // coefficients. The sample minimum keeps this at 10 or more: 33 samples, 15 terms and 4
        // harmonics leave 33 - 15 - 8 = 10.
        const double dof = static_cast<double>(count) - terms - d;
        fit.variance = rss / dof;
        fit.residualRms = std::sqrt(rss / static_cast<double>(count));
        for (int i : kept)
            fit.ks.push_back(ks[static_cast<std::size_t>(i)]);
        fit.normal = std::move(normal);
        fit.rhs = std::move(rhs);
        return fit;
    }
}

// The surface c[1..n] at (x, y), each term as dsurffit sums it.
double SurfaceAt(const std::vector<double>& c, double x, double y) {
    const int n = static_cast<int>(c.size()) - 1;
    std::vector<int> px(static_cast<std::size_t>(n) + 1), py(static_cast<std::size_t>(n) + 1);
    tablebuilder::FillXExponents(px.data(), n);
    tablebuilder::FillYExponents(py.data(), n);
    double s = 0.0;
    for (int k = 1; k <= n; ++k)
        s += (std::pow(x, px[k]) * c[k]) * std::pow(y, py[k]);
    return s;
}

// The chance that chi-square with 2 degrees of freedom exceeds the value, which has this closed
// form: 13.8 gives about 0.001.
double ChiSquarePValue2(double chiSquare) {
    return std::exp(-0.5 * chiSquare);
}

}  // namespace

// The options are checked first because the sample count needed is computed from them. One plane
// with enough samples is sufficient; planes with fewer are passed over by EstimateRipple. With 15
// terms and 4 harmonics a plane needs 15 + 8 + 10 = 33.
std::string Unestimable(const std::vector<PlaneView>& planes, const EstimateOptions& options) {
    if (options.harmonics < 1 || options.harmonics > kMostHarmonics)
        return "the number of harmonics must be from 1 to " + std::to_string(kMostHarmonics);
    if (options.intp < 1 || options.intp > kMostTerms)
        return "the surface's terms must be from 1 to " + std::to_string(kMostTerms);
    if (planes.empty())
        return "no planes";
    const std::size_t needed =
        static_cast<std::size_t>(options.intp + 2 * options.harmonics + kSpareSamples);
    for (const PlaneView& p : planes) {
        if (p.count >= needed)
            return std::string();
    }
    return "too few samples: every plane has fewer than " + std::to_string(needed) +
           " (the surface's " + std::to_string(options.intp) + " terms, sine and cosine of " +
           std::to_string(options.harmonics) + " harmonics and " +
           std::to_string(kSpareSamples) + " more to measure the noise)";
}

Estimate EstimateRipple(const std::vector<PlaneView>& planes, const EstimateOptions& options) {
    Estimate e;
    e.harmonicsFitted = options.harmonics;
    e.intp = options.intp;
    e.slope = kNaN;
    // Past this check at least one plane has the samples needed, so data below is not empty.
    e.reason = Unestimable(planes, options);
    if (!e.reason.empty())
        return e;
    const int K = options.harmonics;
    const std::size_t needed = static_cast<std::size_t>(options.intp + 2 * K + kSpareSamples);

    // Holds only the planes with enough samples, while e.planes has an entry for each plane given.
    // usedPlanes[i] leads from data[i] and fits[i] back to that entry.
    std::vector<PlaneData> data;
    std::vector<std::size_t> usedPlanes;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        PlaneEstimate pe;
        pe.plane = planes[i].number;
        pe.samples = planes[i].count;
        pe.amplitude.assign(static_cast<std::size_t>(K), kNaN);
        pe.used = planes[i].count >= needed;
        if (!pe.used) {
            pe.reason = "too few samples (" + std::to_string(planes[i].count) + ", needs " +
                        std::to_string(needed) + ")";
        } else {
            data.emplace_back(planes[i], options.intp);
            usedPlanes.push_back(i);
        }
        e.planes.push_back(std::move(pe));
    }

    const int D = 2 * K;
    std::vector<PlaneFit> fits(data.size());
    std::vector<double> pooled(static_cast<std::size_t>(D), 0.0), covariance;
    std::vector<int> planesOf(static_cast<std::size_t>(K), 0);
    // Each plane's true phase at its samples: its smooth surface, first that
    // of the measured phase, then that of the measured phase less the ripple
    // found so far.
    std::vector<std::vector<double>> basis;
    for (PlaneData& p : data) {
        std::vector<double> surface = p.Phase();
        const std::vector<double> residual = p.Residual(surface);
        for (std::size_t m = 0; m < surface.size(); ++m)
            surface[m] -= residual[m];
        basis.push_back(std::move(surface));
    }
    Ripple current;
    // Starting from zeros makes the first pass's change the size of the ripple itself, so planes
    // without any ripple settle at once.
    std::vector<double> previous(static_cast<std::size_t>(D), 0.0);
    // If the cap is reached first, the last pass's values are used as they are.
    for (int pass = 0; pass < kMostPasses; ++pass) {
        std::vector<double> information(static_cast<std::size_t>(D) * D, 0.0);
        std::vector<double> gathered(static_cast<std::size_t>(D), 0.0);
        std::fill(planesOf.begin(), planesOf.end(), 0);
        for (std::size_t i = 0; i < data.size(); ++i) {
            // The harmonics a plane keeps depend on the basis and may differ between passes, so
            // planesOf and the sums are started afresh each time.
            fits[i] = FitPlane(data[i], basis[i], K, options.intp, options.aliasLimit);
            const PlaneFit& f = fits[i];
            const int d = static_cast<int>(2 * f.ks.size());
            if (!(f.variance > 0.0))
                continue;  // an exact fit knows its values to rounding
            for (int a = 0; a < d; ++a) {
                // From the plane's own order to the shared one: if the plane kept harmonics 1 and
                // 3, its a = 2 is the sine of harmonic 3 and goes to place 4.
                const int ga = 2 * (f.ks[a / 2] - 1) + a % 2;
                gathered[ga] += f.rhs[a] / f.variance;
                for (int b = 0; b < d; ++b) {
                    const int gb = 2 * (f.ks[b / 2] - 1) + b % 2;
                    // Normal equations over variance are the inverse covariance of the plane's
                    // coefficients. Adding them up weights a quiet plane more than a noisy one,
                    // and a harmonic missing from a plane adds nothing there.
                    information[static_cast<std::size_t>(ga) * D + gb] +=
                        f.normal[static_cast<std::size_t>(a) * d + b] / f.variance;
                }
            }
            for (int k : f.ks)
                planesOf[static_cast<std::size_t>(k - 1)]++;
        }
        // Planes that fit exactly (no noise at all): pooled as equals.
        bool exact = false;
        for (const PlaneFit& f : fits)
            exact = exact || !(f.variance > 0.0);
        // A single plane with no variance is enough to switch. Its weight would be infinite and
        // the sums above left it out, so they are rebuilt from every plane with weight one.
        if (exact) {
            std::fill(information.begin(), information.end(), 0.0);
            std::fill(gathered.begin(), gathered.end(), 0.0);
            std::fill(planesOf.begin(), planesOf.end(), 0);
            for (const PlaneFit& f : fits) {
                const int d = static_cast<int>(2 * f.ks.size());
                for (int a = 0; a < d; ++a) {
                    const int ga = 2 * (f.ks[a / 2] - 1) + a % 2;
                    gathered[ga] += f.rhs[a];
                    for (int b = 0; b < d; ++b) {
                        const int gb = 2 * (f.ks[b / 2] - 1) + b % 2;
                        information[static_cast<std::size_t>(ga) * D + gb] +=
                            f.normal[static_cast<std::size_t>(a) * d + b];
                    }
                }
                for (int k : f.ks)
                    planesOf[static_cast<std::size_t>(k - 1)]++;
            }
        }
        // Solve on the harmonics that some plane holds.
        std::vector<int> index;
        for (int g = 0; g < D; ++g) {
            if (planesOf[static_cast<std::size_t>(g / 2)] > 0)
                index.push_back(g);
        }
        const int d = static_cast<int>(index.size());
        std::vector<double> sub(static_cast<std::size_t>(d) * d), inverse;
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b)
                sub[static_cast<std::size_t>(a) * d + b] =
                    information[static_cast<std::size_t>(index[a]) * D + index[b]];
        PseudoInverse(sub, d, &inverse);
        std::fill(pooled.begin(), pooled.end(), 0.0);
        covariance.assign(static_cast<std::size_t>(D) * D, 0.0);
        for (int a = 0; a < d; ++a) {
            for (int b = 0; b < d; ++b) {
                const double inv = inverse[static_cast<std::size_t>(a) * d + b];
                pooled[index[a]] += inv * gathered[index[b]];
                // The inverse of the summed information is the covariance of the pooled values.
                // After unit weights it would have no scale, so zero is stored instead.
                covariance[static_cast<std::size_t>(index[a]) * D + index[b]] = exact ? 0.0 : inv;
            }
        }
        Ripple next;
        for (int k = 1; k <= K; ++k) {
            if (planesOf[static_cast<std::size_t>(k - 1)] == 0)
                continue;
            Harmonic h;
            h.k = k;
            h.sine = pooled[2 * (k - 1)];
            h.cosine = pooled[2 * (k - 1) + 1];
            next.harmonics.push_back(h);
        }
        double change = 0.0;
        // Runs over all places. An undetermined harmonic is 0 in pooled, so one that is gained or
        // lost between passes counts as a change.
        for (int g = 0; g < D; ++g)
            change = std::max(change, std::fabs(pooled[g] - previous[g]));
        previous = pooled;
        current = next;
        // Leaves before the basis is moved again, so that once settled the fits, the pooled values
        // and the basis belong to the same pass.
        if (change < kSettled)
            break;
        for (std::size_t i = 0; i < data.size(); ++i) {
            std::vector<double> smooth = data[i].Phase();
            // The ripple is evaluated at the smooth phase, not the measured one, because it is a
            // function of the true phase. Fitting the surface to the difference then gives the
            // next estimate of that phase.
            for (std::size_t m = 0; m < smooth.size(); ++m)
                smooth[m] -= current.At(basis[i][m]);
            const std::vector<double> residual = data[i].Residual(smooth);
            for (std::size_t m = 0; m < smooth.size(); ++m)
                basis[i][m] = smooth[m] - residual[m];
        }
    }
    e.invertible = current.NotInvertible();

    // The planes' scatter about the pooled value against their own promise.
    double chiSquare = 0.0;
    double dof = 0.0;
    for (std::size_t i = 0; i < fits.size(); ++i) {
        const PlaneFit& f = fits[i];
        const int d = static_cast<int>(2 * f.ks.size());
        PlaneEstimate& pe = e.planes[usedPlanes[i]];
        pe.residualRms = f.residualRms;
        if (!f.leftOut.empty())
            pe.reason = f.leftOut;
        for (std::size_t j = 0; j < f.ks.size(); ++j) {
            pe.amplitude[static_cast<std::size_t>(f.ks[j] - 1)] =
                std::hypot(f.value[2 * j], f.value[2 * j + 1]);
        }
        if (!(f.variance > 0.0))
            continue;
        for (int a = 0; a < d; ++a) {
            const double da = f.value[a] - pooled[2 * (f.ks[a / 2] - 1) + a % 2];
            for (int b = 0; b < d; ++b) {
                const double db = f.value[b] - pooled[2 * (f.ks[b / 2] - 1) + b % 2];
                chiSquare += da * f.normal[static_cast<std::size_t>(a) * d + b] * db / f.variance;
            }
        }
        dof += d;
    }
    int determined = 0;
    for (int k = 1; k <= K; ++k)
        determined += planesOf[static_cast<std::size_t>(k - 1)] > 0 ? 1 : 0;
    // Each determined harmonic spends two degrees of freedom on its pooled sine and cosine. Three
    // planes holding 4 harmonics give 24 - 8 = 16; a chi-square of 64 then makes the scatter 2 and
    // multiplies the variances by 4. A single plane leaves 0, and the scatter stays 1 so that the
    // sigmas are never narrowed.
    dof -= 2.0 * determined;
    e.scatter = dof > 0 && chiSquare > dof ? std::sqrt(chiSquare / dof) : 1.0;
    const double widen = e.scatter * e.scatter;

    // The planes' slope: at the first used plane's sample positions, the
    // least-squares slope of the true phase surfaces against the height
    // planes, averaged.
    if (data.size() >= 2) {
        std::vector<std::vector<double>> phases, heights;
        for (std::size_t i = 0; i < data.size(); ++i) {
            phases.push_back(data[i].Coefficients(basis[i], options.intp));
            // Three terms for the heights, whatever intp is; the phase surfaces keep all intp
            // terms.
            heights.push_back(data[i].Coefficients(data[i].Height(), 3));
        }
        const PlaneData& first = data[0];
        const double n = static_cast<double>(data.size());
        double sum = 0.0;
        std::size_t counted = 0;
        std::vector<double> h(data.size()), ph(data.size());
        // Surfaces are evaluated at common positions because the planes need not have samples at
        // the same ones. With two planes at heights 0 and 10 and phases 2 and 7, shh is 50 and shp
        // is 25, a slope of 0.5 rad per mm.
        for (std::size_t m = 0; m < first.Count(); ++m) {
            double hMean = 0.0, pMean = 0.0;
            for (std::size_t i = 0; i < data.size(); ++i) {
                h[i] = SurfaceAt(heights[i], first.X(m), first.Y(m));
                ph[i] = SurfaceAt(phases[i], first.X(m), first.Y(m));
                hMean += h[i];
                pMean += ph[i];
            }
            hMean /= n;
            pMean /= n;
            double shh = 0.0, shp = 0.0;
            for (std::size_t i = 0; i < data.size(); ++i) {
                shh += (h[i] - hMean) * (h[i] - hMean);
                shp += (h[i] - hMean) * (ph[i] - pMean);
            }
            // Where the heights coincide shh is 0 and the position is left out of the mean. If
            // that holds everywhere, slope stays NaN.
            if (shh > 0.0 && std::isfinite(shp / shh)) {
                sum += shp / shh;
                ++counted;
            }
        }
        if (counted > 0)
            e.slope = sum / static_cast<double>(counted);
    }

    // Dividing by the number of harmonics tested keeps the chance of one false alarm among them
    // all near significance: 0.001 over 4 is 0.00025, a chi-square of about 16.6. The max avoids a
    // division by zero when none is determined.
    const double alpha = options.significance / std::max(determined, 1);
    for (int k = 1; k <= K; ++k) {
        HarmonicEstimate h;
        h.k = k;
        h.value.k = k;
        h.planes = planesOf[static_cast<std::size_t>(k - 1)];
        h.determined = h.planes > 0;
        // chiSquare, pValue and significant keep their defaults, so an undetermined harmonic does
        // not count as significant.
        if (!h.determined) {
            h.reason = "aliases with the surface on every plane";
            h.amplitudeMm = h.amplitudeSigmaMm = kNaN;
            h.amplitude = h.amplitudeSigma = h.phase = h.phaseSigma = kNaN;
            e.harmonics.push_back(h);
            continue;
        }
        const std::size_t s = 2 * static_cast<std::size_t>(k - 1), c = s + 1;
        h.value.sine = pooled[s];
        h.value.cosine = pooled[c];
        h.varSine = covariance[s * D + s] * widen;
        h.varCosine = covariance[c * D + c] * widen;
        h.covariance = covariance[s * D + c] * widen;
        h.amplitude = h.value.Amplitude();
        h.phase = h.value.Phase();
        if (h.amplitude > 0.0) {
            // First-order propagation: gs and gc are the derivatives of the amplitude by sine and
            // cosine, for example 0.6 and 0.8 for sine 3 and cosine 4. The max below keeps a sum
            // rounded to just under 0 from making the root NaN.
            const double gs = h.value.sine / h.amplitude, gc = h.value.cosine / h.amplitude;
            h.amplitudeSigma = std::sqrt(std::max(
                0.0, gs * gs * h.varSine + 2 * gs * gc * h.covariance + gc * gc * h.varCosine));
            // The derivatives of atan2(cosine, sine) by sine and cosine. They grow as the
            // amplitude shrinks, so a weak harmonic has a poorly known phase.
            const double ts = -h.value.cosine / (h.amplitude * h.amplitude),
                         tc = h.value.sine / (h.amplitude * h.amplitude);
            h.phaseSigma = std::sqrt(std::max(
                0.0, ts * ts * h.varSine + 2 * ts * tc * h.covariance + tc * tc * h.varCosine));
        } else {
            // At amplitude 0 the derivatives above would divide by zero. The mean of the two
            // variances stands in for a direction, and the phase has no sigma.
            h.amplitudeSigma = std::sqrt(0.5 * (h.varSine + h.varCosine));
            h.phaseSigma = kNaN;
        }
        const double det = h.varSine * h.varCosine - h.covariance * h.covariance;
        if (det > 0.0) {
            // The value against its covariance matrix, with the 2 x 2 inverse written out. Sine
            // 0.3 and cosine 0.4 with variances of 0.01 and no covariance give 0.0025 / 0.0001 =
            // 25.
            h.chiSquare = (h.value.sine * h.value.sine * h.varCosine -
                           2 * h.value.sine * h.value.cosine * h.covariance +
                           h.value.cosine * h.value.cosine * h.varSine) /
                          det;
        } else {
            // Without a usable covariance, as after an exact fit, a nonzero amplitude is taken as
            // certain (pValue 0) and a zero one as no ripple (pValue 1).
            h.chiSquare = h.amplitude > 0.0 ? HUGE_VAL : 0.0;
        }
        h.pValue = ChiSquarePValue2(h.chiSquare);
        h.significant = h.pValue < alpha;
        e.significant = e.significant || h.significant;
        // Only the steepness matters for a size in mm, as phase may fall with height: 0.02 rad at
        // -0.5 rad per mm is 0.04 mm. A NaN slope fails the test and gives NaN.
        const double slope = std::fabs(e.slope);
        h.amplitudeMm = slope > 0.0 ? h.amplitude / slope : kNaN;
        h.amplitudeSigmaMm = slope > 0.0 ? h.amplitudeSigma / slope : kNaN;
        e.harmonics.push_back(h);
    }
    // Holds each determined harmonic, significant or not. ok says only that an estimate was made,
    // so a caller has to look at significant and invertible as well before applying the ripple.
    e.ripple = current;
    e.ok = true;
    return e;
}

void CorrectSamples(const Ripple& ripple, std::vector<PlaneSample>* samples) {
    for (PlaneSample& s : *samples)
        s.phase = static_cast<float>(ripple.TruePhase(s.phase));
}

}  // namespace ripple
