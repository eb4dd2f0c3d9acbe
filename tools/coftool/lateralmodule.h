// The lateral calibration's fit (OpenCV and what it brings along) lives in a
// module of its own, libcoftoollateral.so in the library folder beside the
// program's (toolmodule.h): only `coftool lateral` loads it.
#ifndef CALIB_TOOLS_COFTOOL_LATERALMODULE_H
#define CALIB_TOOLS_COFTOOL_LATERALMODULE_H

#include <string>

#include "boardset.h"

namespace coftool {

struct LateralFunctions {
    int version;  // kLateralFunctionsVersion
    bool (*calibrate)(const std::string& manifest, int columns, int rows, double square,
                      lateral::BoardCalibration* result, std::string* error);
};

// Changes whenever LateralFunctions or the structures it passes change.
constexpr int kLateralFunctionsVersion = 1;

constexpr const char kLateralModuleName[] = "libcoftoollateral.so";
constexpr const char kLateralFunctionsSymbol[] = "coftool_lateral_functions";

}  // namespace coftool

#endif
