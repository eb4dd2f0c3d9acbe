// The launcher Torvane: starts the runtime, describes the component Torvane to it,
// runs the component's main function and waits for its figures.
#ifndef TORVANE_LAUNCHER_H
#define TORVANE_LAUNCHER_H

#include "mclmcrrt.h"

// The description of the component handed to the runtime.  Every field but
// sessionKey and componentPath is fixed when the program is built.
extern mclComponentRecord ComponentRecord;

// The runtime's handle of the component instance; null until it is created.
extern HMCRINSTANCE componentInstance;

// Runs the component with the command line; called through mclRunMain.
int RunMain(int argc, const char** argv);

// The runtime's handlers for normal and error output; each returns the number
// of bytes written, 0 when the stream failed.
int PrintHandler(const char* text);
int ErrorHandler(const char* text);

#endif
