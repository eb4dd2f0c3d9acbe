// The event log of the calibration classes: entries of a level, a source and a
// finished message, handed to one process-wide callback.
#ifndef CALIB_TABLEBUILDER_EVENTLOG_H
#define CALIB_TABLEBUILDER_EVENTLOG_H

namespace tablebuilder {

// Levels, passed as plain ints.
enum LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

typedef int (*LogCallback)(int level, const char* source, const char* message);

// Hands the entry to the installed callback (none: silent; level < 0: dropped).
int LogMessage(int level, const char* source, const char* message);

// Installs callback, replacing the previous one; null empties the slot.
int SetLogCallback(LogCallback callback);

// The level's name: "Debug" ... "Fatal", or "Unknown(N)" for other values.
// buffer must hold at least 24 characters; returns buffer.
const char* LogLevelName(int level, char* buffer);

}  // namespace tablebuilder

#endif
