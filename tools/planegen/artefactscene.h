// The acceptance artefacts of planegen's simulated setup: a ball bar (two
// matte spheres of a given diameter at a given distance, each on a stem above
// a flat base) and a flat plate at a few tilts, each with the phase map that
// the camera measures and the true point that every pixel sees.
//
// The ball bar is laid out inside the planes' height range lo..hi (span =
// hi - lo): the base rises from lo + 0.075 span to lo + 0.125 span across the
// image (left to right); the spheres' tops lie at lo + 0.8 span; their centres
// lie at +-distance/2 from the point under the image centre along a line
// turned 10 degrees from the image's columns (a bar laid by hand); each stands
// on a vertical stem of a quarter of its radius.  The plates fill the image
// and pass through lo + 0.5 span under its centre: plate 1 rises by 0.3 span
// across the image from left to right, plate 2 by 0.3 span from top to
// bottom, plate 3 by 0.25 span along both.
//
// Each pixel sees the first point where its ray meets the scene; shadows of
// the projector are not modelled.
#ifndef CALIB_TOOLS_ARTEFACTSCENE_H
#define CALIB_TOOLS_ARTEFACTSCENE_H

#include <functional>
#include <string>
#include <vector>

#include "fringemodel.h"

namespace artefactscene {

struct BallBar {
    double diameter = 20.0;
    double distance = 60.0;
    double centres[2][3] = {};
    double stemRadius = 0.0;
    double stemFoot[2] = {};  // the stems' heights at their foot on the base
    // The base plane: z = base + slopeX x + slopeY y.
    double base = 0.0, slopeX = 0.0, slopeY = 0.0;
};

struct Plate {
    // z = height + slopeX x + slopeY y.
    double height = 0.0, slopeX = 0.0, slopeY = 0.0;
};

// False with the reason when the spheres do not fit into the height range or
// the field, or the distance is shorter than the diameter.
bool LayOutBallBar(const fringemodel::Setup& setup, double lo, double hi, double diameter,
                   double distance, BallBar* bar, std::string* error);
std::vector<Plate> LayOutPlates(const fringemodel::Setup& setup, double lo, double hi);

// The world point that each pixel sees, rows x columns x 3, row-major.
std::vector<double> SeenPoints(const fringemodel::FringeModel& model, const BallBar& bar);
std::vector<double> SeenPoints(const fringemodel::FringeModel& model, const Plate& plate);

// The options of planegen that ask for the artefacts.
struct Request {
    std::string ballBarFolder;  // empty: none
    std::string plateFolder;    // empty: none
    double diameter = 20.0;
    double distance = 60.0;
};

// Whether the scenes asked for can be laid out for the setup and the planes'
// heights; false with the reason.  Write checks the same.
bool CanLayOut(const fringemodel::Setup& setup, const std::vector<double>& planeHeights,
               const Request& request, std::string* error);

// How a scene is measured: write() writes the camera's measurement of the
// points that the pixels see (rows x columns x 3, row-major) as files named
// from stem (folder/ballbar, folder/plateK); files names them for planegen's
// message.
struct SceneWriter {
    std::function<bool(const std::vector<double>& points, const std::string& stem, std::string* error)>
        write;
    std::string files;
};

// The phase map measured: stem_phase.npy, the unwrapped phase with normal
// noise of phaseNoise rad.
SceneWriter PhaseMapWriter(const fringemodel::FringeModel& model, double phaseNoise,
                           const std::function<double()>& normal);

// Writes the scenes asked for: the writer's files of the ball bar (stem
// ballbar), ballbar_xyz.npy and ballbar.json in the ball bar's folder; those
// of plateK, plateK_xyz.npy (K = 1, 2, 3) and plates.json in the plates'
// folder.  Prints a line per scene.
bool Write(const fringemodel::FringeModel& model, const std::vector<double>& planeHeights,
           const SceneWriter& writer, const Request& request, std::string* error);

// The paragraph of planegen --help about the artefacts.
const char* Help();

}  // namespace artefactscene

#endif
