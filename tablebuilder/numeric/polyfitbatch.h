// Several unit-weight polynomial fits of the same size at once.
//
// The decomposition is a chain of dependent divisions and square roots, so a
// single fit keeps the processor waiting on each result.  PolyFitBatch runs
// kPolyFitLanes fits side by side, lane l of every operand belonging to fit l,
// so that the independent chains overlap: eight lanes to a register where the
// processor has AVX-512, else four (AVX2) or two, chosen when it runs.  Every lane performs exactly
// the operations of dpolyfitws in the same order and gives the same bits.  The lanes run together
// only while they take the same path through the algorithm; when their paths part (a zero column, a
// split of the bidiagonal form at different places), each fit goes on alone from the same point.
#ifndef CALIB_TABLEBUILDER_NUMERIC_POLYFITBATCH_H
#define CALIB_TABLEBUILDER_NUMERIC_POLYFITBATCH_H

#include <vector>

#include "polyfitws.h"

constexpr int kPolyFitLanes = 8;

class PolyFitBatch {
  public:
    // widest is the most lanes per register to use: 8, 4 or 2, as far as the
    // processor has them (the tests compare all).
    PolyFitBatch(int ndata, int nterms, int widest = 8);
    PolyFitBatch(const PolyFitBatch&) = delete;
    PolyFitBatch& operator=(const PolyFitBatch&) = delete;

    int NData() const { return single_.NData(); }
    int NTerms() const { return single_.NTerms(); }

    // Fits kPolyFitLanes data sets: lane l fits y[l][1..ndata] over
    // x[l][1..ndata] and writes a[l][1..nterms] and chisq[l], the bits that
    // dpolyfitws gives for it.  Returns false, writing nothing, when
    // ndata < nterms.  Allocates nothing.
    bool Fit(double* const x[kPolyFitLanes], double* const y[kPolyFitLanes],
             double* const a[kPolyFitLanes], double chisq[kPolyFitLanes]);

    // One fit, as dpolyfitws.
    bool FitOne(double* x, double* y, double* chisq, double* a) {
        return dpolyfitws(single_, x, y, chisq, a);
    }

    // Batches since construction that ran side by side to the end, and those
    // whose lanes parted on the way.
    long Together() const { return together_; }
    long Parted() const { return parted_; }

  private:
    PolyFitWorkspace single_;
    std::vector<double> lanes_;  // the lane-interleaved work arrays
    int lanesPerRegister_;
    long together_ = 0;
    long parted_ = 0;
};

#endif
