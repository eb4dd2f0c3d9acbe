// The fast loops over the points of the surface fit (surffitsums.inc), which
// dsurffit runs through FitSurfaceWith: each point's powers computed once and
// reused, the sums added in vectors.  Compiled for each instruction set
// (numeric/dispatch.h); all give the bits of the straightforward loops.
#ifndef CALIB_TABLEBUILDER_SURFFIT_H
#define CALIB_TABLEBUILDER_SURFFIT_H

#include "numeric/dispatch.h"
#include "surffitdriver.h"

CALIB_DISPATCHED_ENTRIES(tablebuilder::SurfaceSums, tablebuilder::surffitsums)

namespace tablebuilder {

// The loops for the widest vectors of at most registerBits (0 or less: as
// wide as there are) that this processor runs.
inline const SurfaceSums& FastSurfaceSums(int registerBits = 0) {
    return surffitsums::EntriesFor(registerBits);
}

}  // namespace tablebuilder

#endif
