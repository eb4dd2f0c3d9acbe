// Collects the event log's entries for the tests of the calibration classes.
#ifndef CALIB_TABLEBUILDER_TESTS_LOGCAPTURE_H
#define CALIB_TABLEBUILDER_TESTS_LOGCAPTURE_H

#include <string>
#include <vector>

#include "eventlog.h"

namespace logcapture {

struct Entry {
    int level;
    std::string source;
    std::string message;
};

// The entries logged since the last Start.
inline std::vector<Entry>& Entries() {
    static std::vector<Entry> entries;
    return entries;
}

inline int Capture(int level, const char* source, const char* message) {
    Entries().push_back({level, source, message});
    return 0;
}

// Empties the collection and installs Capture as the log's callback.
inline void Start() {
    Entries().clear();
    SetLogCallback(Capture);
}

}  // namespace logcapture

#endif
