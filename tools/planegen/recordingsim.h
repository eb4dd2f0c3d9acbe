// Recordings of the simulated rig, as the camera would write them: for a
// surface (a flat plane or the test scene), one HXF file of complex pixels per
// fringe count.
//
// The projector shows count F as F whole fringes across its full width of
// projectorWidth pixels: a point at projector column u (from the left edge,
// u = the model's coordinate across the fringes + projectorWidth / 2) has the
// phase 2 pi F u / projectorWidth.  A pixel whose point lies outside the
// projector's image (u outside [0, width), or the row coordinate outside its
// height) is not lit: its pixel is noise alone and its mask byte 0.  A lit
// pixel is modulation * e^(i phase) plus noise, the modulation falling from 1
// at the image centre with the fourth power of the cosine of the camera's
// field angle (vignetting); the noise is normal with complexNoise on each of
// the real and imaginary parts, so that the phase noise is complexNoise rad
// where the modulation is 1 and larger toward the corners.
#ifndef CALIB_TOOLS_RECORDINGSIM_H
#define CALIB_TOOLS_RECORDINGSIM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "artefactscene.h"
#include "fringemodel.h"
#include "recordingfile.h"
#include "ripplemodel.h"

namespace recordingsim {

struct Rig {
    int projectorWidth = 1024;
    int projectorHeight = 768;
    std::vector<int> fringes{1, 8, 64};
    double complexNoise = 0.0;
    int step = 8;  // the grid of the true plane files (S / 2 + k S)
    int imageSteps = 0;  // phase-shifted camera images of each count (0: none)
    // The camera images' fringe: 50000 ((1 + contrast V cos) / (1 + contrast))^gamma
    // counts (V the vignetting), a projector and camera that are not linear
    // when gamma is not 1.
    double contrast = 2.0 / 3.0;
    double gamma = 1.0;
    // The fringe-locked ripple of a nonlinear projector and camera, added to
    // every count's phase (the true plane files and scene phase keep none).
    ripple::Ripple ripple;
    bool heterodyne = false;  // the counts are a heterodyne set (the manifest says so)
};

// The phase of count F at pixel (column, row) on a surface at height, and
// whether the projector lights that point.
double Phase(const fringemodel::FringeModel& model, const Rig& rig, int fringes, double column, double row,
             double height, bool* lit);

// The recording of count F of a surface given by its height at every pixel
// (row-major, as the camera's image).
recordings::Recording Record(const fringemodel::FringeModel& model, const Rig& rig, int fringes,
                             const std::vector<double>& heights, const std::function<double()>& normal);

// The camera's 16-bit images of the N phase-shifted patterns of count F
// (coftool patterns) on a surface: a lit pixel reads 30000 + 20000 m cos(phase
// + 2 pi k / N) plus normal noise of complexNoise * 20000, m the vignetting,
// rounded and clipped to 0 ... 65535; an unlit one reads 30000 plus the noise.
// A highlight, a disc of a twentieth of the image width around the pixel at a
// third of the width and height, reflects twice as much and saturates.
std::vector<std::uint16_t> CameraImage(const fringemodel::FringeModel& model, const Rig& rig, int fringes,
                                       int step, const std::vector<double>& heights,
                                       const std::function<double()>& normal);

// Writes folder/recordings.txt (a recordings manifest), folder/planeK/fF.hxf for
// every plane height and count, and folder/truth/planeK.txt: the plane files
// of the true phase of the finest count on the grid of rig.step, lit pixels
// only; with rig.imageSteps, also the camera images
// folder/images/planeK/fF-kK.png.  Prints a line about what it wrote.
bool WritePlaneRecordings(const fringemodel::FringeModel& model, const Rig& rig,
                          const std::vector<double>& heights, const std::function<double()>& normal,
                          const std::string& folder, std::string* error);

// Writes the test scene's recordings folder/fF.hxf, its true height map
// scene_height.npy and the true phase of the finest count scene_phase.npy
// (float64, NaN where not lit), laid out in the planes' height range.
bool WriteSceneRecordings(const fringemodel::FringeModel& model, const Rig& rig,
                          const std::vector<double>& planeHeights, const std::function<double()>& normal,
                          const std::string& folder, std::string* error);

// The acceptance artefacts measured as recordings: stem_fF.hxf for every
// count F of the points that the pixels see (for artefactscene::Write).
artefactscene::SceneWriter ArtefactWriter(const fringemodel::FringeModel& model, const Rig& rig,
                                          const std::function<double()>& normal);

// The paragraph of planegen --help about recordings.
const char* Help();

}  // namespace recordingsim

#endif
