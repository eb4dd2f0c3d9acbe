// A set of recordings of a plane at known heights: the recordings manifest
// (manifest.h, kind "recordings", columns HEIGHT FRINGES FILE) read into
// positions, each decoded into its phase map, and plane files sampled from
// the phase maps.
//
// Lines of equal height form one position; positions are numbered (plane1 ...
// planeN) in the order of their first line; every position has the same
// fringe counts, each once: in the form "plain" (the default) the coarsest 1,
// in the form "heterodyne" counts whose beats end in a single fringe.
#ifndef CALIB_RECORDINGS_RECORDINGSET_H
#define CALIB_RECORDINGS_RECORDINGSET_H

#include <string>
#include <vector>

#include "decode.h"
#include "manifest.h"
#include "recordingfile.h"

namespace recordings {

// The schema of the recordings manifest.
const ManifestSchema& RecordingsSchema();

struct Position {
    double height = 0;          // mm
    std::vector<int> fringes;   // coarsest first
    std::vector<std::string> files;  // resolved, in the order of fringes
    std::vector<int> lines;          // manifest line of each file
};

struct RecordingSet {
    std::string manifest;  // its path, for messages
    std::string form;
    std::vector<Position> positions;
};

// Groups a parsed manifest into positions and checks the rules above.
bool RecordingSetFromManifest(const Manifest& manifest, RecordingSet* set, std::string* error);

// Reads and checks the manifest at path, every named file included.
bool ReadRecordingSet(const std::string& path, RecordingSet* set, std::string* error);

// Reads the recordings of one position (messages name the manifest's line)
// and decodes them in the set's form.  All must have one size.
bool DecodePosition(const RecordingSet& set, std::size_t index, const DecodeOptions& options,
                    PhaseMap* map, std::string* error);

// The recordings of one position given as files (coarsest first), decoded.
bool DecodeFiles(const std::vector<std::string>& files, const std::vector<int>& fringes,
                 const DecodeOptions& options, PhaseMap* map, std::string* error);

// One sample of a plane file.
struct PlaneSample {
    int column = 0;
    int row = 0;
    double phase = 0;
};

// The valid pixels of a phase map on the grid of step S: columns and rows
// S / 2 + k S.
std::vector<PlaneSample> SamplePlane(const PhaseMap& map, int step);

// Writes a plane file: one "x y phase height" line a sample (%.9g), whole or
// not at all and never through a link.
bool WritePlaneFile(const std::string& path, const std::vector<PlaneSample>& samples, double height,
                    std::string* error);

}  // namespace recordings

#endif
