/*
 * Fits polynomials by least squares over unit-offset arrays: dpolyfit supplies unit weights and
 * workspace to dsvdfit, which builds the design matrix, decomposes it and solves for the
 * coefficients.
 */
#include "fits.h"

#include "svd.h"
#include "svdkernel.h"
#include "unitarrays.h"

using svdkernel::kRunTimeSize;
using svdkernel::RowPointers;

void dpolybasis(double x, double* values, int nterms) {
    // Written unconditionally, so nterms must be at least 1.
    values[1] = 1.0;
    for (int j = 2; j <= nterms; j++)
        values[j] = values[j - 1] * x;
}

void dsvdfit(double* x, double* y, double* sig, int ndata, double* a, int nterms, double** u,
             double** v, double* w, double* chisq) {
    // The same work vectors, in the same order, as the steps of the fit make
    // them one after the other.
    double* b = dvector(ndata);
    double* basis = dvector(nterms);
    const svdkernel::UnitOffsetPoints points{x, y, sig};
    const RowPointers<double> um{u};
    const RowPointers<double> vm{v};
    svdkernel::PolyFitDesign<double, kRunTimeSize>(points, ndata, nterms, um, b);
    // Overwrites the design matrix in u with U, so the design must be built first; the finishing
    // step then reads U through um.
    dsvdcmp(u, ndata, nterms, w, v);
    double* t = dvector(nterms);
    svdkernel::PolyFitFinish<double, kRunTimeSize>(points, ndata, nterms, um, vm, w, b, t, a,
                                                   chisq);
    freedvector(t);
    freedvector(basis);
    freedvector(b);
}

double* dpolyfit(double* x, double* y, double* chisq, int ndata, int nterms) {
    // Tested before any allocation, so nothing needs freeing; dsvdfit itself has no such check.
    if (ndata < nterms)
        return nullptr;

    double* sig = dvector(ndata);
    // Unit weights make chi-square the plain sum of squared residuals: y = 1, 2, 2, 5 with one
    // term gives a[1] = 2.5 and 2.25 + 0.25 + 0.25 + 6.25 = 9.
    for (int i = 1; i <= ndata; i++)
        sig[i] = 1.0;
    double** u = matrix(ndata, nterms);
    double** v = matrix(nterms, nterms);
    double* w = dvector(nterms);
    double* a = dvector(nterms);

    dsvdfit(x, y, sig, ndata, a, nterms, u, v, w, chisq);

    freematrix(u);
    freematrix(v);
    freedvector(w);
    freedvector(sig);
    return a;
}
