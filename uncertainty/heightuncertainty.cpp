/*
 * Turns a phase map, a coefficient table and its uncertainty model into a standard uncertainty, an
 * out-of-range distance and a flag for each pixel. EvaluateUncertainty first checks that model and
 * table belong together, then, when a modulation is given, takes one noise scale for the whole map
 * from NoiseScale, and then walks the pixels. At each pixel it evaluates the planes' surfaces,
 * rebuilds the weights of the polynomial's least-squares fit and adds measurement and calibration
 * errors as variances. Everything is collected in a local result that is moved out at the end, so
 * a failed call leaves the caller's result as it was.
 */
#include "heightuncertainty.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

namespace uncertainty {

namespace {

// Keeps the powers of the phase near one, and so the normal matrix well conditioned: at 64 rad the
// cube is 262144 unscaled and 1 scaled. A and g must use the same factor.
constexpr double kPhaseScale = 1.0 / 64.0;  // the builder's fit works on phase / 64
// The error text in EvaluateUncertainty spells this number out, so the two change together.
constexpr std::size_t kLeastDifferences = 100;

// NaN compares unequal to zero, so without its own test it would count as valid.
bool Valid(const double* mask, std::size_t i) {
    return mask == nullptr || (mask[i] != 0.0 && !std::isnan(mask[i]));
}

// Expects absolute values and at least one of them, and reorders the caller's vector. For an even
// count it takes the upper middle value: {1, 2, 3, 4} gives 3.
double MedianAbs(std::vector<double>* values) {
    const std::size_t mid = values->size() / 2;
    std::nth_element(values->begin(), values->begin() + static_cast<long>(mid), values->end());
    return (*values)[mid];
}

// p(phi) and p'(phi) of the pixel's coefficients t[0..order-1].
void Polynomial(const double* t, int order, double phi, double* value, double* slope) {
    double v = 0.0, s = 0.0;
    // Horner's scheme; the slope is updated first because it needs the value of the step before.
    // For t = {1, 2, 3} and phi = 2, v runs 3, 8, 17 and s runs 0, 3, 14.
    for (int k = order - 1; k >= 0; --k) {
        s = s * phi + v;
        v = v * phi + t[k];
    }
    *value = v;
    *slope = s;
}

}  // namespace

double NoiseScale(std::size_t rows, std::size_t cols, const double* phase,
                  const double* modulation, const double* mask) {
    auto usable = [&](std::size_t i) {
        return Valid(mask, i) && std::isfinite(phase[i]) && std::isfinite(modulation[i]) &&
               modulation[i] > 0;
    };
    // Zero stands for no estimate, and it is what the caller gets when neither direction has
    // enough differences.
    double best = 0.0;
    for (int direction = 0; direction < 2; ++direction) {
        const std::size_t step = direction == 0 ? 1 : cols;
        std::vector<double> d;
        // The bounds trim the border only along the direction being differenced, so i - step and i
        // + step stay inside the map and a row never runs on into the next. With 5 columns the
        // first pass takes c = 1 to 3, the second c = 0 to 4.
        for (std::size_t r = direction; r + direction < rows; ++r) {
            for (std::size_t c = 1 - direction; c + 1 - direction < cols; ++c) {
                const std::size_t i = r * cols + c;
                if (!usable(i) || !usable(i - step) || !usable(i + step))
                    continue;
                d.push_back(std::fabs((phase[i - step] - 2 * phase[i] + phase[i + step]) *
                                      modulation[i]));
            }
        }
        // One direction may fail alone: a map of two rows has no column differences but can still
        // be measured along its rows.
        if (d.size() < kLeastDifferences)
            continue;
        const double k = 1.482602218505602 * MedianAbs(&d) / std::sqrt(6.0);
        if (best == 0.0 || k < best)
            best = k;
    }
    return best;
}

bool EvaluateUncertainty(const Inputs& in, Result* result, std::string* error) {
    const coefficientfile::Table& table = *in.table;
    const Model& model = *in.model;
    // Comes before any indexing, because the loops below take the order from the model but read
    // that many matrices from the table.
    const std::string mismatch = Mismatch(model, table);
    if (!mismatch.empty()) {
        *error = "the uncertainty model does not fit the table: " + mismatch;
        return false;
    }
    const std::size_t rows = static_cast<std::size_t>(table.Height());
    const std::size_t cols = static_cast<std::size_t>(table.Width());
    const std::size_t pixels = rows * cols;
    Result out;
    if (in.modulation != nullptr) {
        out.noiseScale = NoiseScale(rows, cols, in.phase, in.modulation, in.mask);
        // Written as a negation so that a NaN would be refused together with zero.
        if (!(out.noiseScale > 0)) {
            *error = "the phase noise cannot be measured from this modulation and phase map "
                     "(fewer than 100 pixels with both neighbours valid, or no noise at all)";
            return false;
        }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each early continue in the pixel loop relies on these fills for its output: NaN, NaN and 0.
    out.sigma.assign(pixels, nan);
    out.outside.assign(pixels, nan);
    out.outOfRange.assign(pixels, 0);

    const int order = model.order;
    const std::size_t n = model.planes.size();
    // The highest degree among all the model's surfaces, so that one pair of power arrays serves
    // them all; AtPowers reads only as far as its own surface needs.
    int degree = model.phaseNoise.Degree();
    for (const PlaneSurfaces& p : model.planes)
        degree = std::max({degree, p.phase.Degree(), p.height.Degree()});
    std::vector<double> xp(static_cast<std::size_t>(degree) + 1), yp(xp.size());
    std::vector<double> t(static_cast<std::size_t>(order));
    std::vector<double> phis(n), hs(n), slopes(n);
    Eigen::MatrixXd a(static_cast<Eigen::Index>(n), order);
    Eigen::VectorXd g(order);
    const double misfitDegrees = static_cast<double>(n) - order;

    for (std::size_t r = 0; r < rows; ++r) {
        Powers(static_cast<double>(r), degree, yp.data());
        // The surfaces' matrix of the row's pixels changes with the column
        // only; a row at a time keeps the code plain.
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            const double phi = in.phase[i];
            if (!Valid(in.mask, i) || !std::isfinite(phi))
                continue;
            for (int k = 0; k < order; ++k)
                t[static_cast<std::size_t>(k)] = table.Matrix(k)[i];
            double height = 0.0, slope = 0.0;
            Polynomial(t.data(), order, phi, &height, &slope);
            if (!std::isfinite(height))
                continue;
            Powers(static_cast<double>(c), degree, xp.data());
            double lo = 0.0, hi = 0.0;
            double chisq = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                // The points come from the fitted surfaces, not from samples, so each plane gives
                // one at every pixel.
                phis[k] = model.planes[k].phase.AtPowers(xp.data(), yp.data());
                hs[k] = model.planes[k].height.AtPowers(xp.data(), yp.data());
                double value = 0.0;
                Polynomial(t.data(), order, phis[k], &value, &slopes[k]);
                chisq += (value - hs[k]) * (value - hs[k]);
                // The first plane seeds both ends; starting from zero would stretch a range of 10
                // to 20 rad down to 0.
                if (k == 0 || phis[k] < lo)
                    lo = phis[k];
                if (k == 0 || phis[k] > hi)
                    hi = phis[k];
                double u = 1.0;
                for (int j = 0; j < order; ++j) {
                    a(static_cast<Eigen::Index>(k), j) = u;
                    u *= phis[k] * kPhaseScale;
                }
            }
            double u = 1.0;
            for (int j = 0; j < order; ++j) {
                g(j) = u;
                u *= phi * kPhaseScale;
            }
            const Eigen::MatrixXd normal = a.transpose() * a;
            // w(k) is the weight of plane k's height in the polynomial's value at phi. With one
            // coefficient and 4 planes each weight is 1/4, and the squares sum to 1/4, which is
            // order / n.
            const Eigen::VectorXd w = a * normal.ldlt().solve(g);
            // With as many planes as coefficients there is no freedom left to show a misfit, so it
            // counts as zero instead of dividing by zero. With 8 planes and 4 coefficients, chisq
            // is divided by 4.
            const double misfit = misfitDegrees > 0 ? chisq / misfitDegrees : 0.0;
            // A fitted surface can dip below zero where its samples are small, which a variance
            // cannot.
            const double phaseVariance =
                std::max(0.0, model.phaseNoise.AtPowers(xp.data(), yp.data()));
            double calibration = misfit;
            for (std::size_t k = 0; k < n; ++k) {
                // A count below 1 in the model would otherwise divide by zero.
                const double samples = std::max(1, model.planes[k].samples);
                // For a slope of 4 mm/rad, a phase variance of 4e-6, 10 terms and 1000 samples,
                // the phase part is 16 * 4e-6 * 10 / 1000 = 6.4e-7 mm^2.
                const double v = (slopes[k] * slopes[k] * phaseVariance * model.intp +
                                  model.heightNoise * kHeightTerms) /
                                 samples;
                const double wk = w(static_cast<Eigen::Index>(k));
                calibration += wk * wk * (v + misfit);
            }
            double measured = phaseVariance;
            if (in.modulation != nullptr) {
                const double m = in.modulation[i];
                // A pixel without usable modulation keeps its height, but its phase variance is
                // infinite. Otherwise k = 2 and m = 100 give 0.02 rad, a variance of 0.0004.
                measured = m > 0 && std::isfinite(m) ? out.noiseScale * out.noiseScale / (m * m)
                                                     : std::numeric_limits<double>::infinity();
            }
            const double sigma = std::sqrt(slope * slope * measured + calibration);
            out.sigma[i] = static_cast<float>(sigma);
            double outside = 0.0;
            // The polynomial is compared with itself at the nearer end: for a range of 10 to 20
            // rad and phi = 22 the distance is p(22) - p(20).
            if (phi > hi || phi < lo) {
                double edge = 0.0, unused = 0.0;
                Polynomial(t.data(), order, phi > hi ? hi : lo, &edge, &unused);
                outside = height - edge;
                if (outside == 0.0)  // a flat polynomial: still outside
                    outside = std::numeric_limits<float>::min();
            }
            out.outside[i] = static_cast<float>(outside);
            out.outOfRange[i] = outside != 0.0 ? 1 : 0;
            ++out.heights;
            out.flagged += out.outOfRange[i];
        }
    }
    *result = std::move(out);
    return true;
}

}  // namespace uncertainty
