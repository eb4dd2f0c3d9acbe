// Drift of a calibration between calibrations: re-measured reference planes
// (flat, known heights) against the table, turned into figures, a verdict and,
// when asked, a corrected table.
//
// Each sample's error is e = p(phi) - h: the table's polynomial at the
// sample's nearest pixel and phase, minus the plane's known height.  A plane
// e = b + tx (x - xc) + ty (y - yc) about the image centre (xc, yc) is fitted
// by least squares; the figures are
//
//   bias      the mean error (mm)
//   tilt      the fitted plane's rise from the centre to the farthest corner,
//             |tx| (W - 1) / 2 + |ty| (H - 1) / 2 (mm)
//   rms       of the errors (mm), noise included
//
// and the verdict passes when |bias| + tilt, the largest systematic error the
// plane shows over the image, is at most the tolerance.
//
// A correction explains the errors by what moved, with a smooth surface
// (kCorrectionTerms terms, the builder's fit) over the image:
//
//   phase     the projector's phase moved by delta(x, y): delta fitted to
//             e / p'(phi); the corrected pixel polynomial is p(phi - delta)
//   height    the heights moved by eps(x, y): eps fitted to e; the corrected
//             polynomial is p(phi) - eps
//
// whichever leaves the smaller rms of the samples' errors after it.
#ifndef CALIB_UNCERTAINTY_DRIFT_H
#define CALIB_UNCERTAINTY_DRIFT_H

#include <string>
#include <vector>

#include "history.h"
#include "uncertaintymodel.h"

namespace uncertainty {

constexpr int kCorrectionTerms = 6;

struct DriftFigures {
    std::size_t samples = 0;  // used: nearest pixel in the table, finite height
    double bias = 0.0;
    double tilt = 0.0;
    double rms = 0.0;
    double tolerance = 0.0;
    bool pass = false;
};

enum class CorrectionKind { Phase, Height };
const char* CorrectionName(CorrectionKind kind);  // "phase", "height"

struct Correction {
    CorrectionKind kind = CorrectionKind::Phase;
    Surface surface;          // delta (rad) or eps (mm)
    double rmsBefore = 0.0;   // of the samples' errors
    double rmsAfter = 0.0;    // after the chosen correction
    double rmsOther = 0.0;    // after the other one
};

// False with the reason when no sample falls on the table with a finite
// height, or a tolerance is not positive.
bool MeasureDrift(const std::vector<std::vector<PlaneSample>>& planes,
                  const coefficientfile::Table& table, double tolerance, DriftFigures* figures,
                  std::string* error);

// The correction that explains the planes better; false when there are too
// few samples for its surface.
bool FitCorrection(const std::vector<std::vector<PlaneSample>>& planes,
                   const coefficientfile::Table& table, Correction* correction,
                   std::string* error);

// The table corrected (every pixel's polynomial as above).
coefficientfile::Table CorrectedTable(const coefficientfile::Table& table,
                                      const Correction& correction);
// The model of the corrected table: the planes' phase surfaces moved by delta,
// or their height surfaces by -eps, and the corrected table's checksum.
Model CorrectedModel(const Model& model, const coefficientfile::Table& corrected,
                     const Correction& correction);

// The history line of a check of table, dated now.
HistoryEntry DriftEntry(const DriftFigures& figures, const coefficientfile::Table& table);

// --update: fits the correction, writes the corrected table to out and, when
// the table's model (ModelPathOf(tablePath)) belongs to it, the model carried
// over to ModelPathOf(out) (*carried says whether).  figures, when not null,
// receives the planes' figures against the corrected table.
bool UpdateTable(const std::vector<std::vector<PlaneSample>>& planes,
                 const coefficientfile::Table& table, const std::string& tablePath,
                 const std::string& out, double tolerance, Correction* correction,
                 DriftFigures* figures, bool* carried, std::string* error);

}  // namespace uncertainty

#endif
