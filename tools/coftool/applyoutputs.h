// What coftool apply writes once a map's heights are made: the height map,
// the point cloud and xyz points, the sigma and range maps, and the errors
// against a known height with their statistics.  One map at a time, for the
// single form and for each map of the stream (--out-dir).
#ifndef CALIB_TOOLS_COFTOOL_APPLYOUTPUTS_H
#define CALIB_TOOLS_COFTOOL_APPLYOUTPUTS_H

#include <string>

#include "applyio.h"
#include "libraries.h"
#include "uncertaintycommands.h"

namespace coftool {

// The outputs of one map and the inputs that their provenance names; an
// empty path is an output not asked for or an input not given.
struct ApplyOutputs {
    std::string table;       // the table's path
    std::string phase;       // the phase map's path
    std::string mask;        // inputs, for the provenance
    std::string ripple;
    std::string lateral;     // the lateral model (metric points)
    std::string truth;       // the truth map's path (with errors and statistics)
    std::string heights;     // the height map, or empty for a cloud alone
    std::string ply;         // a point cloud (.ply)
    double sx = 0.0, sy = 0.0;  // the cloud's pixel size without a lateral model
    std::string xyz;         // rows x columns x 3 points (.npy), with lateral
    std::string truthRays;   // a simulator's true rays, for the points
    std::string errors;      // heights - truth, with truth
    UncertaintyRequest uncertain;  // its table is set from table
};

// The maps of one applied phase map.  mask, modulation and truth are null
// when not given; heights are the evaluated ones (clipped in place with
// --clip).
struct AppliedMap {
    InputMap* phase = nullptr;
    InputMap* mask = nullptr;
    InputMap* modulation = nullptr;
    InputMap* truth = nullptr;
    FloatMap* heights = nullptr;
};

// Writes the outputs and prints what the single form prints (the uncertainty's
// counts, the error statistics).  Returns kOk, or kBadInput with the reason in
// error (no valid pixels to compare is one).  The caller has kept every
// output off the inputs and the other outputs.
int WriteApplyOutputs(const ApplyOutputs& outputs, const LoadedTable& table, AppliedMap map,
                      std::string* error);

}  // namespace coftool

#endif
