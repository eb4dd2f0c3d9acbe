// coftool listplanes: what the plane files of a folder hold, read with the
// builder's reader.
#ifndef CALIB_TOOLS_COFTOOL_PLANELISTCOMMAND_H
#define CALIB_TOOLS_COFTOOL_PLANELISTCOMMAND_H

namespace coftool {

extern const char kListPlanesHelp[];

// Takes the arguments after the command's name and returns the exit status.
int ListPlanesCommand(int argc, char** argv);

}  // namespace coftool

#endif
