// coftool screen: finds the samples of plane files that would spoil a table
// (fringe-order faults, spikes, shadows) and writes cleaned plane files.
#ifndef CALIB_TOOLS_COFTOOL_SCREENCOMMAND_H
#define CALIB_TOOLS_COFTOOL_SCREENCOMMAND_H

namespace coftool {

extern const char kScreenHelp[];

// Takes the arguments after the command's name and returns the exit status.
int ScreenCommand(int argc, char** argv);

}  // namespace coftool

#endif
