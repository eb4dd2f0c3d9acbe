#include "residualmap.h"

#include <cstddef>

namespace residualmap {

namespace {

mxArray* MapMatrix(const ResidualMap& map) {
    const std::size_t rows = static_cast<std::size_t>(map.height);
    const std::size_t columns = static_cast<std::size_t>(map.width);
    mxArray* matrix = mxCreateDoubleMatrix(rows, columns, mxREAL);
    double* out = mxGetPr(matrix);
    // A map without pixels may still have billions of rows: it is not walked.
    for (std::size_t r = 0; r < rows && columns > 0; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            out[c * rows + r] = map.values[r * columns + c];
        }
    }
    return matrix;
}

}  // namespace

void Deliver(int nlhs, mxArray* plhs[], const ResidualMap& map) {
    for (int i = 0; i < nlhs; ++i) {
        plhs[i] = i == 0 && map.calculated ? MapMatrix(map) : mxCreateDoubleMatrix(0, 0, mxREAL);
    }
}

}  // namespace residualmap
