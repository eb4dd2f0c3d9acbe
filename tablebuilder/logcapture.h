// A test helper beside the calibration classes' tests: collects the event
// log's entries.
#ifndef CALIB_TABLEBUILDER_LOGCAPTURE_H
#define CALIB_TABLEBUILDER_LOGCAPTURE_H

#include <string>
#include <vector>

#include "eventlog.h"

namespace tablebuilder {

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

}  // namespace tablebuilder

#endif
