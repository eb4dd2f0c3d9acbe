// Recordings of a flat checkerboard lying on the calibration plane of the
// simulated setup, at several heights, for the lateral calibration: one HXF
// recording a height, whose magnitude shows the board, a board manifest
// ("fringecal-board 1", one "HEIGHT FILE" line a recording) and the true
// viewing rays of the camera's pixels.
//
// The board has (columns + 1) x (rows + 1) squares of side square mm, the
// square at its first corner black, and a white margin of one square around
// them; it lies on the table (a mid-grey surface), its centre at (offsetX,
// offsetY) in the world frame of fringemodel.h, turned by angle degrees about
// the vertical.  A pixel's magnitude is the modulation (highest at the image
// centre, falling off as cos^4 of the viewing angle) times the mean
// reflectance of the area that the pixel sees, integrated on a fine grid of
// sub-pixels where a square's edge crosses it; its phase is the fringe phase of
// the board's top face at that height.  Complex Gaussian noise of
// phaseNoise times the magnitude is added to each pixel.
#ifndef CALIB_TOOLS_PLANEGEN_BOARD_H
#define CALIB_TOOLS_PLANEGEN_BOARD_H

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "fringemodel.h"

namespace board {

struct Board {
    int columns = 9;       // inner corners along the board's first direction
    int rows = 6;          // inner corners along the second
    double square = 20.0;  // square side (mm)
    double angle = 3.0;    // turn about the vertical (degrees)
    double offsetX = 6.0;  // board centre in the world frame (mm)
    double offsetY = -4.0;
    std::vector<double> heights{0.0, 20.0, 35.0};  // heights of the board's top face (mm)
};

// The mean reflectance that pixel (column, row) sees of the board lying at
// height h (0.08 on black squares, 0.9 on white ones and the margin, 0.5 on
// the table beyond it).
double Reflectance(const fringemodel::FringeModel& model, const Board& board, int column, int row,
                   double height);

// The complex image of one recording (every pixel valid: no mask block) at height h, rows x columns row-major;
// normal() gives standard normal deviates.
std::vector<std::complex<float>> Recording(const fringemodel::FringeModel& model,
                                           const Board& board, double height, double phaseNoise,
                                           const std::function<double()>& normal);

// Writes folder/board_1.hxf ... (one a height), folder/board.txt (the
// manifest) and folder/lateral_truth.npy: rows x columns x 4 float64, for each
// pixel (x0, dx, y0, dy) with its viewing ray meeting height z at the world
// point (x0 + dx z, y0 + dy z, z).
bool Write(const fringemodel::FringeModel& model, const Board& board, double phaseNoise,
           const std::function<double()>& normal, const std::string& folder, std::string* error);

// The help text of the board options.
const char* Help();

}  // namespace board

#endif
