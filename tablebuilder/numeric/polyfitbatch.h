// Many unit-weight polynomial fits of the same size at once, over the columns
// of single-precision rows.
//
// The decomposition is a chain of dependent divisions and square roots, so a
// single fit keeps the processor waiting on each result.  PolyFitBatch runs
// fits side by side in the lanes of vectors (svdkernel.inc over lanes.inc),
// so that the independent chains overlap: eight lanes to a register where the
// processor has AVX-512, else four (AVX2) or two, chosen when it runs, and two
// registers' worth in flight.  Every lane performs exactly the operations of
// dpolyfit in the same order and gives the same bits.  The lanes run together
// through the diagonalisation: where a lane's singular value has
// converged or its bidiagonal form splits elsewhere, the lanes that are not
// due wait, keeping their values, while the others go on.  Where their paths
// part otherwise (a zero column, a split that needs a cancellation), each half
// of them goes on from the same point in narrower lanes, down to single fits.
#ifndef CALIB_TABLEBUILDER_NUMERIC_POLYFITBATCH_H
#define CALIB_TABLEBUILDER_NUMERIC_POLYFITBATCH_H

#include <cstddef>
#include <vector>

// The data of columns p = 0, 1, ...: point i (from 1) of column p is
// x = double(xs[(i-1)*stride + p]) * xScale, y = double(ys[(i-1)*stride + p]).
struct PolyFitColumns {
    const float* xs;
    const float* ys;
    std::size_t stride;
    double xScale;
};

// Where the fits go: coefficient j (from 1) of column p to
// coefficients[(j-1)*stride + p], its chi-square to chisq[p].
struct PolyFitResults {
    double* coefficients;
    std::size_t stride;
    double* chisq;
};

class PolyFitBatch {
  public:
    // lanesPerRegister is the most lanes per register to use (8, 4 or 2, as
    // far as the processor has them) and registers the number of vectors in
    // flight (1 or 2); the tests compare all.
    PolyFitBatch(int ndata, int nterms, int lanesPerRegister = 8, int registers = 2);
    PolyFitBatch(const PolyFitBatch&) = delete;
    PolyFitBatch& operator=(const PolyFitBatch&) = delete;

    int NData() const { return ndata_; }
    int NTerms() const { return nterms_; }
    // Lanes fitted side by side at most.
    int Lanes() const { return lanesPerRegister_ * registers_; }

    // Fits columns 0..count-1 with nterms coefficients each, column p giving
    // the bits of dpolyfit over its points.  A column with a point whose x or
    // x^(nterms-1) is not finite cannot be decomposed: its coefficients and
    // chi-square are set to not-a-number, and it is counted in *unfitted.
    // Returns false, writing nothing, when ndata < nterms.  Allocates nothing.
    bool Fit(const PolyFitColumns& data, int count, const PolyFitResults& results, int* unfitted);

    // Groups of Lanes() columns since construction that ran side by side to
    // the end, and those whose lanes parted on the way.
    long Together() const { return together_; }
    long Parted() const { return parted_; }
    // Groups whose lanes took different paths in the diagonalisation and
    // stayed together, some waiting while others went on.
    long Held() const { return held_; }

  private:
    int ndata_;
    int nterms_;
    int lanesPerRegister_;
    int registers_;
    std::vector<double> storage_;  // the work arrays of every lane width
    long together_ = 0;
    long parted_ = 0;
    long held_ = 0;
};

#endif
