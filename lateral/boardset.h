// A lateral calibration from its board manifest: the manifest kind "board"
// (first line "fringecal-board 1", one "HEIGHT FILE" line a recording of the
// checkerboard at that height, the grammar of every manifest), the corners
// found in each recording's magnitude image, and the fit (lateralfit.h).
#ifndef CALIB_LATERAL_BOARDSET_H
#define CALIB_LATERAL_BOARDSET_H

#include <string>
#include <vector>

#include "lateralfit.h"
#include "lateralmodel.h"
#include "manifest.h"

namespace lateral {

const recordings::ManifestSchema& BoardSchema();

struct BoardImage {
    int line = 0;          // in the manifest
    std::string file;      // resolved path
    double height = 0.0;   // mm
    std::vector<float> magnitude;  // width x height, row-major
};

// Reads the manifest and each recording's magnitude; all recordings must
// have one size.  Problems name the manifest's line.
bool ReadBoardImages(const std::string& manifest, std::vector<BoardImage>* images, int* width,
                     int* height, std::string* error);

struct BoardCalibration {
    std::vector<BoardImage> images;
    std::vector<BoardView> views;  // ordered, one per image
    FitReport report;
    Model model;
};

// The whole calibration: corners at every height (a height whose board is
// not found is refused naming its file and line), their order, the fit.
bool CalibrateFromManifest(const std::string& manifest, int columns, int rows, double square,
                           const FitOptions& options, BoardCalibration* result,
                           std::string* error);

}  // namespace lateral

#endif
