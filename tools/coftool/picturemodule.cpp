// The module's side: its table of functions.
#include "picturemodule.h"
#include "libraries.h"

#include "canvas.h"

// C linkage keeps the exported name unmangled, so a lookup by kPictureFunctionsSymbol can find it.
extern "C" __attribute__((visibility("default"))) const coftool::PictureFunctions*
coftool_picture_functions() {
    using namespace coftool;
    // Filled by position, so the entries must follow the field order of PictureFunctions.
    static const PictureFunctions functions{
        kPictureFunctionsVersion, &MapFormatOf,   &ReadMap,      &ReadSingleMap,
        &WriteMaps,               &WriteMap,      &RenderHeatMap, &WritePng,
        &FiniteRange,             &DrawLineChart, &DrawErrorChart, &SeriesColor,
        &ReleasePictureCaches,    &ReadGrayImage, &WriteGrayPng};
    return &functions;
}
