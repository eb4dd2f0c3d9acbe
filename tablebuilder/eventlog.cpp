#include "eventlog.h"

#include <cstdio>
#include <cstring>

namespace tablebuilder {

namespace {

// The one process-wide slot; empty until the first SetLogCallback.
LogCallback installedCallback = nullptr;

const char* const levelNames[] = {"Debug", "Info", "Warning", "Error", "Fatal"};

}  // namespace

int LogMessage(int level, const char* source, const char* message) {
    if (installedCallback == nullptr) {
        return 0;
    }
    if (level < Debug) {
        return 0;
    }
    // The texts are handed on as they are; the callback's result is of no
    // interest to the log.
    installedCallback(level, source, message);
    return 0;
}

int SetLogCallback(LogCallback callback) {
    installedCallback = callback;
    return 0;
}

const char* LogLevelName(int level, char* buffer) {
    if (level >= Debug && level <= Fatal) {
        std::strcpy(buffer, levelNames[level]);
    } else {
        // "Unknown(-2147483648)" is the longest text and needs 21 characters.
        std::snprintf(buffer, 24, "Unknown(%d)", level);
    }
    return buffer;
}

}  // namespace tablebuilder
