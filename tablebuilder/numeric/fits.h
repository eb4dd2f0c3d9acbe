// One-dimensional linear least-squares fits through the SVD: dsvdfit and
// dpolyfit are the unit-offset instantiations of the fit of svdkernel.inc.
#ifndef CALIB_TABLEBUILDER_NUMERIC_FITS_H
#define CALIB_TABLEBUILDER_NUMERIC_FITS_H

// values[1..nterms] = 1, x, x^2, ... by repeated multiplication.
void dpolybasis(double x, double* values, int nterms);

// Weighted fit of y[1..ndata] with the polynomial basis; u (ndata x nterms),
// v (nterms x nterms) and w[1..nterms] are workspace and hold U, V and the
// thresholded singular values on return.
void dsvdfit(double* x, double* y, double* sig, int ndata, double* a, int nterms, double** u,
             double** v, double* w, double* chisq);

// Unit-weight polynomial fit with nterms coefficients.  Returns a new dvector
// a[1..nterms] (released by the caller with freedvector) and writes the
// chi-square; returns null, leaving chisq alone, when ndata < nterms.
double* dpolyfit(double* x, double* y, double* chisq, int ndata, int nterms);

#endif
