/*
 * Binds the svdkernel templates to doubles, with sizes given at run time and matrices reached
 * through row pointers. dsvdcmp must reduce before it diagonalises, since the second step takes e
 * and the norm from the first. The work vectors e and t live for one call.
 */
#include "svd.h"

#include "svdkernel.h"
#include "unitarrays.h"

using svdkernel::kRunTimeSize;
using svdkernel::RowPointers;

double dhypot(double a, double b) {
    return svdkernel::Hypot(a, b);
}

void dsvdcmp(double** a, int m, int n, double* w, double** v) {
    double* e = dvector(n);
    double anorm = 0.0;
    svdkernel::SvdReduce<double, kRunTimeSize>(RowPointers<double>{a}, m, n, w,
                                               RowPointers<double>{v}, e, &anorm);
    svdkernel::SvdPass at{n, 1};
    svdkernel::SvdDiagonalize<double, kRunTimeSize>(RowPointers<double>{a}, m, n, w,
                                                    RowPointers<double>{v}, e, anorm, &at);
    freedvector(e);
}

void dsvbacksub(double** u, double* w, double** v, int m, int n, double* b, double* x) {
    double* t = dvector(n);
    svdkernel::SvdBackSub<double, kRunTimeSize>(RowPointers<double>{u}, w, RowPointers<double>{v},
                                                m, n, b, x, t);
    freedvector(t);
}
