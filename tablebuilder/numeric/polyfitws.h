// The per-pixel polynomial fit without per-call allocation: the work arrays of
// dpolyfit are made once for a given number of points and terms and reused.
// The fit is the instantiation of svdkernel.inc for doubles, with the number
// of terms fixed when compiling for the small term counts.
#ifndef CALIB_TABLEBUILDER_NUMERIC_POLYFITWS_H
#define CALIB_TABLEBUILDER_NUMERIC_POLYFITWS_H

// Work arrays for unit-weight polynomial fits of ndata points with nterms
// coefficients: the unit weights, U, V, the singular values and the work
// vectors of the decomposition and the back-substitution.  Nothing
// is allocated when ndata < nterms, since such fits are refused.  A failed
// allocation ends the process like every numeric allocation.  One workspace
// serves one fit at a time.
class PolyFitWorkspace {
  public:
    PolyFitWorkspace(int ndata, int nterms);
    ~PolyFitWorkspace();
    PolyFitWorkspace(const PolyFitWorkspace&) = delete;
    PolyFitWorkspace& operator=(const PolyFitWorkspace&) = delete;

    int NData() const { return ndata_; }
    int NTerms() const { return nterms_; }

    // After a fit: U (ndata x nterms), V (nterms x nterms) and the singular
    // values after thresholding, as dsvdfit leaves them.
    double** U() const { return u_; }
    double** V() const { return v_; }
    double* W() const { return w_; }

  private:
    friend bool dpolyfitws(PolyFitWorkspace& ws, double* x, double* y, double* chisq, double* a);

    int ndata_;
    int nterms_;
    double* sig_ = nullptr;  // [1..ndata], all 1.0
    double** u_ = nullptr;   // ndata x nterms
    double** v_ = nullptr;   // nterms x nterms
    double* w_ = nullptr;    // [1..nterms]
    double* b_ = nullptr;    // [1..ndata]
    double* e_ = nullptr;    // [1..nterms]
    double* t_ = nullptr;    // [1..nterms]
};

// The fit of dpolyfit(x, y, chisq, ws.NData(), ws.NTerms()), with the same
// arithmetic and therefore the same bits, writing the coefficients into the
// caller's a[1..nterms] instead of a new vector.  Returns false, leaving a and
// chisq alone, when ndata < nterms.  Allocates nothing.
bool dpolyfitws(PolyFitWorkspace& ws, double* x, double* y, double* chisq, double* a);

#endif
