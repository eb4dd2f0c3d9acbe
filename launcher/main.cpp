// Torvane: the console program that starts the runtime and runs the component
// Torvane with the program's own command line.  It prints nothing of its own.
#include "launcher.h"

int main(int argc, char** argv) {
    if (!mclInitializeApplication(ComponentRecord.applicationOptions,
                                  ComponentRecord.applicationOptionCount)) {
        return 0;
    }
    return mclRunMain(RunMain, argc, const_cast<const char**>(argv));
}
