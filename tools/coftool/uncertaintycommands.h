// coftool's uncertainty: `coftool uncertainty` (the model beside a table),
// the sigma and range maps of `coftool apply`, `coftool drift`
// (driftcommand.cpp) and `coftool measure` (measurecommand.cpp).
#ifndef CALIB_TOOLS_COFTOOL_UNCERTAINTYCOMMANDS_H
#define CALIB_TOOLS_COFTOOL_UNCERTAINTYCOMMANDS_H

#include <string>
#include <vector>

#include "coefficientfile.h"
#include "history.h"
#include "libraries.h"
#include "maps.h"
#include "planefile.h"
#include "plot.h"
#include "provenance.h"

namespace coftool {

extern const char kUncertaintyHelp[];
extern const char kDriftHelp[];
extern const char kMeasureHelp[];  // measurecommand.cpp
// The lines of apply's help about --sigma, --range, --clip and --uncertainty.
extern const char kApplyUncertaintyHelp[];

int UncertaintyCommand(int argc, char** argv);
int DriftCommand(int argc, char** argv);
int MeasureCommand(int argc, char** argv);

// The trend of a drift history (not empty): bias, tilt, rms and tolerance of
// every check in its order; drawn by `drift --plot` and the report.
LineChart DriftTrendChart(const std::vector<uncertainty::HistoryEntry>& entries);

// What apply was asked for about the heights' uncertainty.
struct UncertaintyRequest {
    std::string table;  // the table's path
    std::string model;  // --uncertainty, or empty: beside the table
    std::string sigma;  // --sigma FILE, or empty
    std::string range;  // --range FILE, or empty
    bool clip = false;  // --clip
    const Provenance* made = nullptr;  // of the command's outputs, or null
    bool Wanted() const { return !sigma.empty() || !range.empty() || clip; }
    // The model read: --uncertainty, or the one beside the table.
    std::string ModelPath() const;
};

// The per-pixel maps for apply; with clip, heights out of range become NaN.
// sigma and outOfRange (rows x cols) are for the cloud.  The caller keeps the
// maps off its inputs and other outputs.  False with the reason.
bool ApplyUncertainty(const UncertaintyRequest& request,
                      const tablebuilder::coefficientfile::Table& table, const Map& phase,
                      const Map* modulation, const Map* mask, std::vector<float>* heights,
                      std::vector<float>* sigma, std::vector<unsigned char>* outOfRange,
                      std::string* error);

// The samples of plane files in a folder (plane1.txt ...) or, when path is a
// file, of a recordings manifest decoded (step 8): one list a plane.
bool ReadPlaneSamples(const std::string& path,
                      std::vector<std::vector<tablebuilder::planefile::PlaneSample>>* planes,
                      std::string* error);

}  // namespace coftool

#endif
