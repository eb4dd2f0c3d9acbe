// The figures of an acceptance run as `coftool acceptance PLAN --json FILE`
// recorded them (kind "fringecal-acceptance", version 1), read back for the
// calibration report.
#ifndef CALIB_ACCEPTANCE_ACCEPTANCERECORD_H
#define CALIB_ACCEPTANCE_ACCEPTANCERECORD_H

#include <string>
#include <vector>

namespace acceptance {

struct RecordedFigure {
    std::string name;  // PF, PS, SD or F
    double value = 0.0;
    double limit = 0.0;  // NaN where the plan gave none
    bool within = false;
};

struct RecordedPosition {
    int line = 0;  // in the plan
    std::string artefact, cloud;
    bool pass = false;
    std::string problem;  // why it was not measured, or empty
    std::vector<RecordedFigure> figures;
};

struct AcceptanceRecord {
    bool pass = false;
    double limits[4] = {0, 0, 0, 0};  // PF, PS, SD, F; NaN where none
    std::vector<RecordedPosition> positions;
};

// Parses the JSON text; another kind or version, or a field missing or of the
// wrong type, is refused with the reason, naming path.
bool ParseAcceptanceRecord(const std::string& text, const std::string& path,
                           AcceptanceRecord* record, std::string* error);

}  // namespace acceptance

#endif
