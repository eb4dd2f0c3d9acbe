// The drift history: one line a drift check, appended to a text file that
// `coftool drift --history FILE --plot PNG` draws as a trend.
//
//   fringecal-drift-history 1
//   # date bias_mm tilt_mm rms_mm tolerance_mm verdict table
//   2027-01-04T13:05:00Z -0.176 0.012 0.181 0.05 fail 8c1f02d7
//
// Appended and read as historyfile.h says: one write a line to a file opened
// with O_APPEND and O_NOFOLLOW, a new file owner-only (0600) with the header in
// the same write, a last line without its line end (a write cut short) ignored.
#ifndef CALIB_UNCERTAINTY_HISTORY_H
#define CALIB_UNCERTAINTY_HISTORY_H

#include <string>
#include <vector>

namespace uncertainty {

struct HistoryEntry {
    std::string date;  // ISO 8601 UTC, e.g. 2027-01-04T13:05:00Z
    double bias = 0.0, tilt = 0.0, rms = 0.0, tolerance = 0.0;
    bool pass = false;
    std::string table;  // the table's CRC-32 (ChecksumText)
};

// The entry's line, with its line end.
std::string HistoryLine(const HistoryEntry& entry);

bool AppendHistory(const std::string& path, const HistoryEntry& entry, std::string* error);

// Parses a history's text; errors name path and the line.
bool ParseHistory(const std::string& text, const std::string& path,
                  std::vector<HistoryEntry>* entries, std::string* error);
bool ReadHistory(const std::string& path, std::vector<HistoryEntry>* entries, std::string* error);

}  // namespace uncertainty

#endif
