// The decomposition, the back-substitution and the polynomial fit of
// svdkernel.inc for doubles, compiled for the build's own instruction set.
// The unit-offset routines of svd.h and fits.h and the workspace fit of
// polyfitws.h are instantiations of it.
#ifndef CALIB_TABLEBUILDER_NUMERIC_SVDKERNEL_H
#define CALIB_TABLEBUILDER_NUMERIC_SVDKERNEL_H

#include <cmath>
#include <type_traits>

#include "unitarrays.h"

namespace svdkernel {
#include "svdkernel.inc"

// The points x[1..ndata], y[1..ndata] with standard deviations sig[1..ndata].
struct UnitOffsetPoints {
    const double* x;
    const double* y;
    const double* sig;
    double X(int i) const { return x[i]; }
    double Y(int i) const { return y[i]; }
    double Sig(int i) const { return sig[i]; }
};

}  // namespace svdkernel

#endif
