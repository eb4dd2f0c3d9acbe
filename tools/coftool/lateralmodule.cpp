// The module's side: its table of functions.
#include "lateralmodule.h"

namespace {

// Supplies the default FitOptions, so they are settled inside the module.
bool Calibrate(const std::string& manifest, int columns, int rows, double square,
               lateral::BoardCalibration* result, std::string* error) {
    return lateral::CalibrateFromManifest(manifest, columns, rows, square, lateral::FitOptions(),
                                          result, error);
}

}  // namespace

// C linkage keeps the name unmangled, so it matches kLateralFunctionsSymbol, and default
// visibility exports it.
extern "C" __attribute__((visibility("default"))) const coftool::LateralFunctions*
coftool_lateral_functions() {
    // Static, so the returned pointer outlives the call.
    static const coftool::LateralFunctions functions{coftool::kLateralFunctionsVersion,
                                                     &Calibrate};
    return &functions;
}
