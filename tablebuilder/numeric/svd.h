// Singular value decomposition A = U*diag(w)*V^T of a dense m x n matrix
// (Golub-Reinsch) and the least-squares back-substitution.
#ifndef CALIB_TABLEBUILDER_NUMERIC_SVD_H
#define CALIB_TABLEBUILDER_NUMERIC_SVD_H

// sqrt(a*a + b*b) without overflow.
double dhypot(double a, double b);

// a[1..m][1..n]: A on entry, U on return; w[1..n]: singular values (unsorted);
// v[1..n][1..n]: V (not transposed).  Ends the process when it does not converge.
void dsvdcmp(double** a, int m, int n, double* w, double** v);

// dsvdcmp with the caller's work vector e[1..n] for the superdiagonal instead
// of one of its own; e's contents on entry are not used.  Same arithmetic.
void dsvdcmpwork(double** a, int m, int n, double* w, double** v, double* e);

// x[1..n] = V * diag(1/w) * U^T * b, where a w[j] of exactly 0 contributes nothing.
void dsvbacksub(double** u, double* w, double** v, int m, int n, double* b, double* x);

// dsvbacksub with the caller's work vector t[1..n]; same arithmetic.
void dsvbacksubwork(double** u, double* w, double** v, int m, int n, double* b, double* x,
                    double* t);

#endif
