// The lateral calibration from a checkerboard seen at two or more known
// heights (the board not moved sideways between them): its inner corners are
// found in each height's magnitude image (OpenCV's findChessboardCorners,
// refined by cornerSubPix on the image with its illumination divided out,
// slightly blurred and enlarged), put into the board frame's order, and a pinhole
// camera with radial lens distortion is fitted through every corner of every
// height at once (OpenCV's calibrateCamera, the corners as one view of a
// target in three dimensions: (i square, j square, height)).  Each pixel's
// ray, undistorted and carried into the board's frame, gives its a, b, c, d.
//
// A single radial term was measured to extrapolate best beyond the board (see
// docs/lateral.md): more terms, or a polynomial per height, follow the corners
// closer but bend away outside them.
#ifndef CALIB_LATERAL_LATERALFIT_H
#define CALIB_LATERAL_LATERALFIT_H

#include <string>
#include <vector>

#include "lateralmodel.h"

namespace lateral {

struct Corner {
    double x = 0.0;  // column (px)
    double y = 0.0;  // row (px)
};

// The corners of the board at one height, corner (i, j) at index j * columns + i.
struct BoardView {
    double height = 0.0;
    std::vector<Corner> corners;
};

// The inner corners of a columns x rows board in a magnitude image (width x
// height floats, row-major); false with the reason when the board is not
// found whole.  Order as OpenCV finds them.
bool FindCorners(const float* image, int width, int height, int columns, int rows,
                 std::vector<Corner>* corners, std::string* why);

// Reorders every view's corners into the board frame: corner (0, 0) the
// origin, i along X, j along Y, with X, Y and the height (toward the camera of
// a real, unmirrored lens) right-handed; of the two orders that are, the one
// whose X runs most nearly to the right (toward higher columns), at the first height;
// every other height takes the order that lies closest to the first's (their
// centroid and scale set aside, which the heights change).  False when a view
// has another number of corners.  A board moved sideways between heights is
// not seen here: the fit's residual shows it.
bool OrderCorners(std::vector<BoardView>* views, int columns, int rows, std::string* why);

struct FitOptions {
    int radialTerms = 1;  // 0 to 3 radial distortion terms (k1, k2, k3)
};

struct FitReport {
    double reprojectionPx = 0.0;  // rms over every corner
    double residualMm = 0.0;      // rms distance of the corners' rays from their board points
    double largestResidualMm = 0.0;
    std::vector<double> residualMmPerHeight;  // rms, per view
    double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
    std::vector<double> radial;  // the fitted terms
    double cameraHeight = 0.0;   // the camera centre's Z in the board frame (mm)
};

// Fits the camera through the ordered views (two or more different heights)
// and fills model with every pixel's ray for a width x height image.
bool Fit(const std::vector<BoardView>& views, int columns, int rows, double square, int width,
         int height, const FitOptions& options, Model* model, FitReport* report,
         std::string* error);

}  // namespace lateral

#endif
