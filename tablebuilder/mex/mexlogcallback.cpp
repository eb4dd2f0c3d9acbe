#include "mexlogcallback.h"

#include "eventlog.h"
#include "mexhost.h"

using namespace tablebuilder;

int MexLogCallback(int level, const char* source, const char* message) {
    char name[24];
    LogLevelName(level, name);
    if (level >= Warning) {
        // A missing text prints as an empty one rather than reaching printf.
        mexhost::Print("[%s] %s (%s)\n", name, message != nullptr ? message : "",
                       source != nullptr ? source : "");
    }
    return 0;
}
