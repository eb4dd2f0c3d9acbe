#include "fits.h"

#include "svd.h"
#include "unitarrays.h"

namespace {

// Singular values below this fraction of the largest one are dropped.
constexpr double kSingularValueTolerance = 1.0e-14;

}  // namespace

void dpolybasis(double x, double* values, int nterms) {
    values[1] = 1.0;
    for (int j = 2; j <= nterms; j++)
        values[j] = values[j - 1] * x;
}

namespace {

// Weighted design matrix u[i][j] = X_j(x[i])/sig[i] and data b[i] = y[i]/sig[i].
void WeightedDesign(double* x, double* y, double* sig, int ndata, int nterms, double** u, double* b,
                    double* basis) {
    for (int i = 1; i <= ndata; i++) {
        dpolybasis(x[i], basis, nterms);
        double weight = 1.0 / sig[i];
        for (int j = 1; j <= nterms; j++)
            u[i][j] = basis[j] * weight;
        b[i] = y[i] * weight;
    }
}

// Zeroes every singular value below the tolerance times the largest one.
void DropSmallSingularValues(double* w, int nterms) {
    double wmax = 0.0;
    for (int j = 1; j <= nterms; j++) {
        if (wmax < w[j])
            wmax = w[j];
    }
    double thresh = kSingularValueTolerance * wmax;
    for (int j = 1; j <= nterms; j++) {
        if (w[j] < thresh)
            w[j] = 0.0;
    }
}

// Weighted sum of squared residuals of the fitted coefficients a.
double ChiSquare(double* x, double* y, double* sig, int ndata, double* a, int nterms,
                 double* basis) {
    double chisq = 0.0;
    for (int i = 1; i <= ndata; i++) {
        dpolybasis(x[i], basis, nterms);
        double fitted = 0.0;
        for (int j = 1; j <= nterms; j++)
            fitted += a[j] * basis[j];
        double r = (y[i] - fitted) / sig[i];
        chisq = chisq + r * r;
    }
    return chisq;
}

}  // namespace

void dsvdfit(double* x, double* y, double* sig, int ndata, double* a, int nterms, double** u,
             double** v, double* w, double* chisq) {
    double* b = dvector(ndata);
    double* basis = dvector(nterms);
    WeightedDesign(x, y, sig, ndata, nterms, u, b, basis);
    dsvdcmp(u, ndata, nterms, w, v);
    DropSmallSingularValues(w, nterms);
    dsvbacksub(u, w, v, ndata, nterms, b, a);
    *chisq = ChiSquare(x, y, sig, ndata, a, nterms, basis);
    freedvector(basis);
    freedvector(b);
}

void dsvdfitwork(double* x, double* y, double* sig, int ndata, double* a, int nterms, double** u,
                 double** v, double* w, double* chisq, double* b, double* basis, double* e,
                 double* t) {
    WeightedDesign(x, y, sig, ndata, nterms, u, b, basis);
    dsvdcmpwork(u, ndata, nterms, w, v, e);
    DropSmallSingularValues(w, nterms);
    dsvbacksubwork(u, w, v, ndata, nterms, b, a, t);
    *chisq = ChiSquare(x, y, sig, ndata, a, nterms, basis);
}

double* dpolyfit(double* x, double* y, double* chisq, int ndata, int nterms) {
    if (ndata < nterms)
        return nullptr;

    double* sig = dvector(ndata);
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
