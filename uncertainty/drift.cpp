/*
 * Compares a coefficient table, which holds a polynomial of height in phase for each pixel, with
 * samples of planes of known height, and can correct it. Errors turns the samples into height
 * errors, the input of both MeasureDrift and FitCorrection. UpdateTable runs the whole correction:
 * FitCorrection chooses a phase or a height surface, CorrectedTable applies it to the pixels, the
 * result is written and, if wanted, measured, and a model matching the old table is moved along by
 * CorrectedModel. Surfaces are functions of pixel column and row.
 */
#include "drift.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "historyfile.h"
#include "polynomialsurface.h"

namespace uncertainty {

namespace {

// A sample where the table gives a height: its pixel, error, slope.
struct Error {
    // The sample's unrounded position, at which surfaces are fitted and evaluated; the polynomial
    // comes from the nearest pixel.
    float x, y;
    double e;      // p(phi) - h
    double slope;  // p'(phi)
    std::size_t pixel;
    // Phase and height are kept so that FitCorrection can evaluate a shifted polynomial at the
    // same sample.
    double phase;
    double height;
};

// Horner's scheme from the highest power down, giving value and derivative in one pass. For 1 + 2
// phi + 3 phi^2 at phi = 2, v runs through 3, 8, 17 and s through 0, 3, 14.
void Polynomial(const coefficientfile::Table& table, std::size_t pixel, double phi,
                double* value, double* slope) {
    double v = 0.0, s = 0.0;
    for (int k = table.MatrixCount() - 1; k >= 0; --k) {
        // The slope goes first because it needs v from before this step.
        s = s * phi + v;
        v = v * phi + table.Matrix(k)[pixel];
    }
    *value = v;
    *slope = s;
}

std::vector<Error> Errors(const std::vector<std::vector<PlaneSample>>& planes,
                          const coefficientfile::Table& table) {
    std::vector<Error> errors;
    for (const std::vector<PlaneSample>& plane : planes) {
        for (const PlaneSample& s : plane) {
            // Rounds halves away from zero: x = -0.4 lands on column 0, while -0.5 gives -1 and is
            // dropped.
            const double c = std::round(s.x), r = std::round(s.y);
            // Written as a negation so that a NaN coordinate, which fails each comparison, is
            // dropped as well.
            if (!(c >= 0 && r >= 0 && c < table.Width() && r < table.Height()))
                continue;
            const std::size_t pixel =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(table.Width()) +
                static_cast<std::size_t>(c);
            double value = 0.0, slope = 0.0;
            Polynomial(table, pixel, s.phase, &value, &slope);
            // One NaN coefficient would otherwise spread through the sums and fits of all samples.
            if (!std::isfinite(value) || !std::isfinite(slope))
                continue;
            errors.push_back(Error{s.x, s.y, value - s.height, slope, pixel, s.phase, s.height});
        }
    }
    return errors;
}

double Rms(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values)
        sum += v * v;
    return values.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(values.size()));
}

bool FitSurface(const std::vector<Error>& errors, bool phase, Surface* out) {
    tablebuilder::PolynomialSurface surface;
    for (const Error& e : errors) {
        // To first order p(phi - delta) = p(phi) - p'(phi) delta, so the shift that removes the
        // error is e / p'. An error of 0.02 mm at a slope of 0.5 mm/rad asks for 0.04 rad. A zero
        // slope gives infinity or NaN, and the sample is left out.
        const double v = phase ? e.e / e.slope : e.e;
        if (std::isfinite(v))
            surface.AddPoint(tablebuilder::SurfacePoint{e.x, e.y, static_cast<float>(v)});
    }
    double chisq = 0.0;
    if (!surface.Fit(kCorrectionTerms, chisq))
        return false;
    out->coefficients = surface.Coefficients();
    return true;
}

// The coefficients of p(phi - delta) from those of p: binomial expansion.
void Shifted(const double* p, int order, double delta, double* q) {
    // Each q[j] sums p[k] C(k, j) (-delta)^(k - j) over k >= j. For p = {1, 2, 3} and delta = 1
    // this gives q = {2, -4, 3}, which is 1 + 2 (phi - 1) + 3 (phi - 1)^2 multiplied out.
    for (int j = 0; j < order; ++j) {
        double sum = 0.0, binomial = 1.0, power = 1.0;
        for (int k = j; k < order; ++k) {
            sum += p[k] * binomial * power;
            // next: C(k+1, j) = C(k, j) (k + 1) / (k + 1 - j); power *= -delta
            binomial = binomial * (k + 1) / (k + 1 - j);
            power *= -delta;
        }
        q[j] = sum;
    }
}

}  // namespace

const char* CorrectionName(CorrectionKind kind) {
    return kind == CorrectionKind::Phase ? "phase" : "height";
}

bool MeasureDrift(const std::vector<std::vector<PlaneSample>>& planes,
                  const coefficientfile::Table& table, double tolerance, DriftFigures* figures,
                  std::string* error) {
    // The negated test also refuses NaN.
    if (!(tolerance > 0)) {
        *error = "the tolerance must be a positive number of mm";
        return false;
    }
    const std::vector<Error> errors = Errors(planes, table);
    // The plane fitted below has three unknowns.
    if (errors.size() < 3) {
        *error = "fewer than 3 samples of the planes fall on the table with a finite height";
        return false;
    }
    // Measured from the image centre, the plane's two slopes contribute nothing there and most at
    // the corners.
    const double xc = (table.Width() - 1) / 2.0, yc = (table.Height() - 1) / 2.0;
    Eigen::MatrixXd a(static_cast<Eigen::Index>(errors.size()), 3);
    Eigen::VectorXd b(static_cast<Eigen::Index>(errors.size()));
    std::vector<double> values;
    double sum = 0.0;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const Eigen::Index row = static_cast<Eigen::Index>(i);
        a(row, 0) = 1.0;
        a(row, 1) = errors[i].x - xc;
        a(row, 2) = errors[i].y - yc;
        b(row) = errors[i].e;
        values.push_back(errors[i].e);
        sum += errors[i].e;
    }
    const Eigen::Vector3d plane = a.colPivHouseholderQr().solve(b);
    DriftFigures f;
    f.samples = errors.size();
    f.bias = sum / static_cast<double>(errors.size());
    // The plane's largest departure from its centre value, reached at a corner: in a table 101
    // columns wide, a slope of 0.001 mm per pixel along x adds 0.05 mm.
    f.tilt = std::fabs(plane(1)) * xc + std::fabs(plane(2)) * yc;
    f.rms = Rms(values);
    f.tolerance = tolerance;
    // Bias and tilt are added as magnitudes, so a bias of -0.03 and a tilt of 0.05 pass a
    // tolerance of 0.1 with 0.08. The rms is reported but does not decide.
    f.pass = std::fabs(f.bias) + f.tilt <= tolerance;
    *figures = f;
    return true;
}

// Fits both kinds of correction to the same errors, tries each on the samples and keeps the one
// that leaves the smaller rms.
bool FitCorrection(const std::vector<std::vector<PlaneSample>>& planes,
                   const coefficientfile::Table& table, Correction* correction,
                   std::string* error) {
    const std::vector<Error> errors = Errors(planes, table);
    Surface phase, height;
    if (!FitSurface(errors, true, &phase) || !FitSurface(errors, false, &height)) {
        *error = "too few samples for a correction's surface of " +
                 std::to_string(kCorrectionTerms) + " terms";
        return false;
    }
    std::vector<double> before, afterPhase, afterHeight;
    std::vector<double> p(static_cast<std::size_t>(table.MatrixCount()));
    std::vector<double> q(p.size());
    for (const Error& e : errors) {
        before.push_back(e.e);
        afterHeight.push_back(e.e - height.At(e.x, e.y));
        for (int k = 0; k < table.MatrixCount(); ++k)
            p[static_cast<std::size_t>(k)] = table.Matrix(k)[e.pixel];
        // The phase surface was fitted to linearised errors, so its trial evaluates the full
        // shifted polynomial, the same one that CorrectedTable stores.
        Shifted(p.data(), table.MatrixCount(), phase.At(e.x, e.y), q.data());
        double v = 0.0;
        for (int k = table.MatrixCount() - 1; k >= 0; --k)
            v = v * e.phase + q[static_cast<std::size_t>(k)];
        afterPhase.push_back(v - e.height);
    }
    Correction c;
    c.rmsBefore = Rms(before);
    const double rp = Rms(afterPhase), rh = Rms(afterHeight);
    // A tie goes to the phase correction; kind and surface must be chosen by the same test.
    c.kind = rp <= rh ? CorrectionKind::Phase : CorrectionKind::Height;
    c.surface = rp <= rh ? phase : height;
    c.rmsAfter = std::min(rp, rh);
    c.rmsOther = std::max(rp, rh);
    *correction = c;
    return true;
}

coefficientfile::Table CorrectedTable(const coefficientfile::Table& table,
                                      const Correction& correction) {
    coefficientfile::Table out = table;
    const int order = table.MatrixCount();
    const std::size_t cols = static_cast<std::size_t>(table.Width());
    std::vector<double> p(static_cast<std::size_t>(order)), q(p.size());
    for (std::size_t r = 0; r < static_cast<std::size_t>(table.Height()); ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            const double s = correction.surface.At(static_cast<double>(c), static_cast<double>(r));
            if (correction.kind == CorrectionKind::Height) {
                // Lowering the height by s changes only the constant term; the higher matrices
                // keep their copied values.
                out.values[i] = static_cast<float>(table.Matrix(0)[i] - s);
                continue;
            }
            for (int k = 0; k < order; ++k)
                p[static_cast<std::size_t>(k)] = table.Matrix(k)[i];
            Shifted(p.data(), order, s, q.data());
            // Matrix k starts at k * MatrixElements() in values. A phase shift mixes higher
            // coefficients into lower ones, so all of them are rewritten.
            for (int k = 0; k < order; ++k)
                out.values[static_cast<std::size_t>(k) * table.MatrixElements() + i] =
                    static_cast<float>(q[static_cast<std::size_t>(k)]);
        }
    }
    return out;
}

Model CorrectedModel(const Model& model, const coefficientfile::Table& corrected,
                     const Correction& correction) {
    Model out = model;
    // Ties the model to the corrected table instead of the one it was made for.
    out.checksum = TableChecksum(corrected);
    const std::vector<double>& s = correction.surface.coefficients;
    for (PlaneSurfaces& p : out.planes) {
        std::vector<double>& target =
            correction.kind == CorrectionKind::Phase ? p.phase.coefficients : p.height.coefficients;
        // The new table gives at phi + s the height the old one gave at phi, so phase surfaces
        // rise by s; a height correction subtracts s, so height surfaces fall by it.
        const double sign = correction.kind == CorrectionKind::Phase ? 1.0 : -1.0;
        // Missing terms count as zero. Adding by index relies on both surfaces listing their terms
        // in the same order.
        if (target.size() < s.size())
            target.resize(s.size(), 0.0);
        for (std::size_t k = 0; k < s.size(); ++k)
            target[k] += sign * s[k];
    }
    // Padding may have lengthened the phase surfaces, so intp must not stay below their number of
    // terms.
    if (correction.kind == CorrectionKind::Phase)
        out.intp = std::max(out.intp, static_cast<int>(s.size()));
    return out;
}

HistoryEntry DriftEntry(const DriftFigures& f, const coefficientfile::Table& table) {
    HistoryEntry e;
    e.date = historyfile::NowUtc();
    e.bias = f.bias;
    e.tilt = f.tilt;
    e.rms = f.rms;
    e.tolerance = f.tolerance;
    e.pass = f.pass;
    // The checksum records which table the figures belong to.
    e.table = ChecksumText(TableChecksum(table));
    return e;
}

bool UpdateTable(const std::vector<std::vector<PlaneSample>>& planes,
                 const coefficientfile::Table& table, const std::string& tablePath,
                 const std::string& out, double tolerance, Correction* correction,
                 DriftFigures* figures, bool* carried, std::string* error) {
    *carried = false;
    if (!FitCorrection(planes, table, correction, error))
        return false;
    coefficientfile::Table corrected = CorrectedTable(table, *correction);
    std::vector<float*> matrices;
    for (int k = 0; k < corrected.MatrixCount(); ++k)
        matrices.push_back(corrected.values.data() +
                           static_cast<std::size_t>(k) * corrected.MatrixElements());
    if (!coefficientfile::Write(out.c_str(), corrected.header, matrices, error))
        return false;
    // Without figures the tolerance is not looked at. The new table is already written at this
    // point, whatever the measurement returns.
    if (figures != nullptr && !MeasureDrift(planes, corrected, tolerance, figures, error))
        return false;
    Model model;
    std::string unused;
    // The model is compared with the uncorrected table, for which it was made. An unreadable or
    // mismatched model is no error: the table is still updated and carried stays false.
    if (ReadModel(ModelPathOf(tablePath), &model, &unused) && Mismatch(model, table).empty()) {
        if (!WriteModel(ModelPathOf(out), CorrectedModel(model, corrected, *correction), error))
            return false;
        *carried = true;
    }
    return true;
}

}  // namespace uncertainty
