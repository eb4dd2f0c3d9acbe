// Host-side glue of the Mirelund entry: the per-pixel residual map that
// Mirelund returns when its caller asks for an output, every pixel's chi-square
// (sum of squared residuals of its fit) as a rows x columns double matrix.
#ifndef CALIB_TABLEBUILDER_MEX_RESIDUALMAP_H
#define CALIB_TABLEBUILDER_MEX_RESIDUALMAP_H

#include <vector>

#include "mex.h"

struct ResidualMap {
    bool calculated = false;     // the pixel loop ran and filled values
    int width = 0;               // columns
    int height = 0;              // rows
    std::vector<double> values;  // width x height, row-major (r*width + c)
};

namespace residualmap {

// Fills every requested output slot.  Slot 1 gets the height x width map when
// the calculation ran (element (r, c) at column-major index c*height + r), and
// an empty 0 x 0 double matrix otherwise; any further slot gets an empty
// matrix.
void Deliver(int nlhs, mxArray* plhs[], const ResidualMap& map);

}  // namespace residualmap

#endif
