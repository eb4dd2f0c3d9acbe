/*
 * Fits polynomials by singular value decomposition in arrays that the workspace owns and
 * successive fits overwrite. The constructor makes the arrays, dpolyfitws chooses between a fixed
 * and a run-time column count, and FitIn runs the stages. Their order matters: the reduction
 * overwrites the design matrix in u, and the diagonalisation continues from the w, v, e and anorm
 * it leaves.
 */
#include "polyfitws.h"

#include "svdkernel.h"
#include "unitarrays.h"

PolyFitWorkspace::PolyFitWorkspace(int ndata, int nterms) : ndata_(ndata), nterms_(nterms) {
    // Returning here leaves every array pointer null, so dpolyfitws repeats this size test before
    // it touches any of them.
    if (ndata < nterms)
        return;
    // The same arrays, in the same order, as dpolyfit and dsvdfit make them.
    sig_ = dvector(ndata);
    for (int i = 1; i <= ndata; i++)
        sig_[i] = 1.0;
    u_ = matrix(ndata, nterms);
    v_ = matrix(nterms, nterms);
    w_ = dvector(nterms);
    b_ = dvector(ndata);
    e_ = dvector(nterms);
    t_ = dvector(nterms);
}

PolyFitWorkspace::~PolyFitWorkspace() {
    freedvector(t_);
    freedvector(e_);
    freedvector(b_);
    freedvector(w_);
    freematrix(v_);
    freematrix(u_);
    freedvector(sig_);
}

namespace {

// The fit of dsvdfit in the workspace, with N columns fixed when compiling
// (U and V then indexed in their dense blocks) or kRunTimeSize.
template <int N, class Mat>
void FitIn(Mat u, Mat v, const svdkernel::UnitOffsetPoints& points, int ndata, int nterms,
           double* w, double* e, double* b, double* t, double* a, double* chisq) {
    svdkernel::PolyFitDesign<double, N>(points, ndata, nterms, u, b);
    double anorm = 0.0;
    svdkernel::SvdReduce<double, N>(u, ndata, nterms, w, v, e, &anorm);
    // Start from the last singular value at its first pass, so the whole diagonalisation runs.
    svdkernel::SvdPass at{nterms, 1};
    svdkernel::SvdDiagonalize<double, N>(u, ndata, nterms, w, v, e, anorm, &at);
    svdkernel::PolyFitFinish<double, N>(points, ndata, nterms, u, v, w, b, t, a, chisq);
}

}  // namespace

bool dpolyfitws(PolyFitWorkspace& ws, double* x, double* y, double* chisq, double* a) {
    if (ws.ndata_ < ws.nterms_)
        return false;
    const svdkernel::UnitOffsetPoints points{x, y, ws.sig_};
    // Small term counts, the usual per-pixel fits, take a fixed size.
    switch (ws.nterms_) {
// Each case passes the address of element [1][1] and the row length N, which relies on matrix()
// storing its rows end to end: with N = 3, u_[2][1] lies 3 doubles after u_[1][1].
#define CALIB_FIXED_CASE(N)                                                                        \
    case N:                                                                                        \
        FitIn<N>(svdkernel::Dense<double, N>{&ws.u_[1][1], N},                                     \
                 svdkernel::Dense<double, N>{&ws.v_[1][1], N}, points, ws.ndata_, N, ws.w_, ws.e_, \
                 ws.b_, ws.t_, a, chisq);                                                          \
        return true;
        CALIB_FIXED_CASE(1)
        CALIB_FIXED_CASE(2)
        CALIB_FIXED_CASE(3)
        CALIB_FIXED_CASE(4)
        CALIB_FIXED_CASE(5)
        CALIB_FIXED_CASE(6)
#undef CALIB_FIXED_CASE
        default:
            break;
    }
    FitIn<svdkernel::kRunTimeSize>(svdkernel::RowPointers<double>{ws.u_},
                                   svdkernel::RowPointers<double>{ws.v_}, points, ws.ndata_,
                                   ws.nterms_, ws.w_, ws.e_, ws.b_, ws.t_, a, chisq);
    return true;
}
