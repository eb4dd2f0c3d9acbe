// The table builder's event-log callback, host-side glue of the Mirelund
// entry: prints warnings and worse to the host's command window.
#ifndef CALIB_TABLEBUILDER_MEX_MEXLOGCALLBACK_H
#define CALIB_TABLEBUILDER_MEX_MEXLOGCALLBACK_H

// A LogCallback.  Prints "[level name] message (source)" and a line break when
// the level is Warning or above; Debug and Info entries are dropped.  Returns 0.
int MexLogCallback(int level, const char* source, const char* message);

#endif
