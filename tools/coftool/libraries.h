// The libraries whose names coftool's commands use as their own: the
// evaluation of tables on maps (evaluation/) and the map files and pictures
// (maps/).
#ifndef CALIB_TOOLS_COFTOOL_LIBRARIES_H
#define CALIB_TOOLS_COFTOOL_LIBRARIES_H

#include "evaluate.h"
#include "maps.h"

namespace coftool {
using namespace ::evaluation;
using namespace ::mapfiles;
}  // namespace coftool

#endif
