// The acceptance history: one line a run of an acceptance plan, appended to a
// text file (`coftool acceptance PLAN --history FILE`), so that a calibration's
// re-verifications can be followed over time.
//
//   fringecal-history 1
//   # date kind verdict positions PF PS SD F plan
//   2027-01-04T13:05:00Z acceptance pass 5 0.1594 -0.0036 0.0029 0.3274 rig.plan
//
// Each figure is the plan's worst of its kind (the largest PF and F, the PS
// and SD of the largest magnitude, with their sign), "-" where the plan gave
// none; the plan's path as given is the rest of the line.  A line starts with
// its date and kind, so that checks of other kinds may share the file; this
// reader skips lines of a kind it does not know.  Appending and torn last
// lines: historyfile.h.
#ifndef CALIB_ACCEPTANCE_ACCEPTANCEHISTORY_H
#define CALIB_ACCEPTANCE_ACCEPTANCEHISTORY_H

#include <cstddef>
#include <string>
#include <vector>

#include "acceptanceplan.h"

namespace acceptance {

struct HistoryEntry {
    std::string date;  // ISO 8601 UTC
    bool pass = false;
    std::size_t positions = 0;
    double worst[4];   // by FigureName; NaN: none in the plan
    std::string plan;  // the plan's path as given
    HistoryEntry();
};

// The entry of a run of the plan at path plan, dated now.
HistoryEntry HistoryOf(const PlanResult& result, const std::string& plan);

// The entry's line, with its line end; control characters of the plan's
// path are written as '?', so that the line stays one line.
std::string HistoryLine(const HistoryEntry& entry);

bool AppendHistory(const std::string& path, const HistoryEntry& entry, std::string* error);

// Parses a history's text; a fault names path and its line.
bool ParseHistory(const std::string& text, const std::string& path,
                  std::vector<HistoryEntry>* entries, std::string* error);
bool ReadHistory(const std::string& path, std::vector<HistoryEntry>* entries, std::string* error);
// Before a run is appended: the runs of the history at path, none when there
// is no file yet; false with the reason for a link or a file that is no
// history, which nothing is appended to.
bool ReadHistoryToAppend(const std::string& path, std::vector<HistoryEntry>* entries,
                         std::string* error);

}  // namespace acceptance

#endif
