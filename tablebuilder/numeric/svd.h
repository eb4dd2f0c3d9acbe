// Singular value decomposition A = U*diag(w)*V^T of a dense m x n matrix
// (Golub-Reinsch) and the least-squares back-substitution: the unit-offset
// instantiations of svdkernel.inc.
#ifndef CALIB_TABLEBUILDER_NUMERIC_SVD_H
#define CALIB_TABLEBUILDER_NUMERIC_SVD_H

// sqrt(a*a + b*b) without overflow.
double dhypot(double a, double b);

// a[1..m][1..n]: A on entry, U on return; w[1..n]: singular values (unsorted);
// v[1..n][1..n]: V (not transposed).  Ends the process when it does not converge.
void dsvdcmp(double** a, int m, int n, double* w, double** v);

// x[1..n] = V * diag(1/w) * U^T * b, where a w[j] of exactly 0 contributes nothing.
void dsvbacksub(double** u, double* w, double** v, int m, int n, double* b, double* x);

#endif
