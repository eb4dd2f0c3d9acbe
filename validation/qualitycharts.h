// The charts of the quality commands, built from their results: shared by
// validate --plot and the calibration report.
#ifndef CALIB_TOOLS_COFTOOL_QUALITYCHARTS_H
#define CALIB_TOOLS_COFTOOL_QUALITYCHARTS_H

#include "plot.h"
#include "validation.h"

namespace validation {

// The held-out errors of every plane (in µm), a column each; the result must
// have been computed with Options::keepErrors.
mapfiles::ErrorChart HeldOutChart(const validation::Result& result, int order, int intp);

}  // namespace validation

#endif
