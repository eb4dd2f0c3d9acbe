// An acceptance plan: the artefacts measured, their calibrated sizes, the
// cloud measured at each position and the maximum permissible errors; and the
// figures of every position against those limits.
//
// The plan is a text file (docs/file-formats.md):
//
//   fringecal-plan 1
//   # maximum permissible errors, mm
//   limit PF 0.05
//   limit PS 0.03
//   limit SD 0.06
//   limit F 0.08
//   sphere 20.0 sphere-1.npy
//   ballbar 20.0 60.0 ballbar-1.npy
//   plate plate-1.npy
//
// A sphere position gives PF and PS, a ball bar SD, a plate F.  A figure meets
// its limit when PF <= limit, |PS| <= limit, |SD| <= limit, F <= limit; a
// figure without a limit is reported only.
#ifndef CALIB_ACCEPTANCE_ACCEPTANCEPLAN_H
#define CALIB_ACCEPTANCE_ACCEPTANCEPLAN_H

#include <string>
#include <vector>

#include "artefactsearch.h"

namespace acceptance {

enum class Artefact { Sphere, BallBar, Plate };

const char* ArtefactName(Artefact artefact);  // "sphere", "ballbar", "plate"

struct Position {
    Artefact artefact = Artefact::Sphere;
    double diameter = 0.0;  // spheres and ball bars
    double distance = 0.0;  // ball bars
    std::string cloud;      // as written in the plan
    std::string path;       // the cloud's path: relative ones from the plan's folder
    int line = 0;
};

// The four figures, by name.
enum class FigureName { PF, PS, SD, F };
const char* FigureText(FigureName name);  // "PF", "PS", "SD", "F"

struct Plan {
    // Maximum permissible error of each figure (NaN: none given), by FigureName.
    double limits[4];
    std::vector<Position> positions;
    Plan();
};

// Parses a plan's text; `folder` is where its relative cloud paths start
// (empty: the current folder).  False with "line N: ..." on a fault.
bool ParsePlan(const std::string& text, const std::string& folder, Plan* plan,
               std::string* error);
// Reads and parses the plan file at path.
bool ReadPlan(const std::string& path, Plan* plan, std::string* error);

struct Figure {
    FigureName name = FigureName::PF;
    double value = 0.0;
    double limit = 0.0;  // NaN: none
    bool within = true;
};

struct PositionResult {
    Position position;
    std::vector<Figure> figures;
    std::vector<SphereFigures> spheres;  // a sphere's or a ball bar's
    PlaneFigures plate;
    std::size_t cloudPoints = 0;
    std::string problem;  // the position could not be measured
    bool pass = false;    // measured, and every figure within its limit
};

struct PlanResult {
    std::vector<PositionResult> positions;
    bool pass = false;  // every position passes
};

// Whether the figure meets the limit (always, without one).
bool WithinLimit(FigureName name, double value, double limit);

PositionResult MeasurePosition(const Position& position, const double limits[4]);
PlanResult EvaluatePlan(const Plan& plan);

}  // namespace acceptance

#endif
