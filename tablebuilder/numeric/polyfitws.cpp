#include "polyfitws.h"

#include "fits.h"
#include "polyfitfixed.h"
#include "unitarrays.h"

PolyFitWorkspace::PolyFitWorkspace(int ndata, int nterms) : ndata_(ndata), nterms_(nterms) {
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
    basis_ = dvector(nterms);
    e_ = dvector(nterms);
    t_ = dvector(nterms);
}

PolyFitWorkspace::~PolyFitWorkspace() {
    freedvector(t_);
    freedvector(e_);
    freedvector(basis_);
    freedvector(b_);
    freedvector(w_);
    freematrix(v_);
    freematrix(u_);
    freedvector(sig_);
}

bool dpolyfitws(PolyFitWorkspace& ws, double* x, double* y, double* chisq, double* a) {
    if (ws.ndata_ < ws.nterms_)
        return false;
    // Small term counts, the usual per-pixel fits, take the fixed-size form.
    switch (ws.nterms_) {
#define CALIB_FIXED_CASE(N)                                                                  \
    case N:                                                                                  \
        polyfitfixed::PolyFitFixed<N>(x, y, ws.ndata_, a, ws.u_, ws.v_, ws.w_, chisq, ws.b_, \
                                      ws.basis_, ws.e_, ws.t_);                              \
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
    dsvdfitwork(x, y, ws.sig_, ws.ndata_, a, ws.nterms_, ws.u_, ws.v_, ws.w_, chisq, ws.b_,
                ws.basis_, ws.e_, ws.t_);
    return true;
}
