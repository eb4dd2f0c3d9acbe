// The straightforward forms of the surface fit and of the pixel loop, kept as
// the reference that the fast forms must match bit for bit.  The reference
// build of the plug-in (MirelundReference) is the calibration core with these
// forms in place of the fast ones.
#ifndef CALIB_TABLEBUILDER_REFERENCE_REFERENCE_H
#define CALIB_TABLEBUILDER_REFERENCE_REFERENCE_H

#include <vector>

#include "heightcalibration.h"
#include "pixelloop.h"

namespace tablebuilder {

// dsurffit over the straightforward loops below (FitSurfaceWith).
double* ReferenceSurfFit(double* x, double* y, double* z, double* chisq, int count, int n);

// The loops over the points with the contracts of SurfaceSums
// (surffitdriver.h): one pow call per power and every element of the normal
// matrix accumulated on its own.
void ReferenceNormalEquations(const double* x, const double* y, const double* z, int count,
                              double sx, double sy, const int* px, const int* py, int n,
                              double** a, double* b);
double ReferenceSquaredResiduals(const double* x, const double* y, const double* z, int count,
                                 const double* c, const int* px, const int* py, int n);

// The pixel loop on one thread: Evaluate for every surface at every pixel and
// a dpolyfit per pixel.  Fills chiSquareMap (width x height) when not null.
PixelLoopStatistics ReferencePixelLoop(const std::vector<SurfacePair>& pairs, int order, int width,
                                       int height, float* const* matrices, double* chiSquareMap);

// ReferencePixelLoop as a PixelLoopForm: one thread whatever options.threads
// asks for, and the progress reported once, when every row is done.
PixelLoopStatistics ReferencePixelLoopForm(const std::vector<SurfacePair>& pairs, int order,
                                           int width, int height, float* const* matrices,
                                           const PixelLoopOptions& options);

}  // namespace tablebuilder

#endif
