// coftool's commands over the camera's recordings: planes (a recordings
// manifest to plane files) and phase (the recordings of one position to a
// phase map).  The decoding is the recordings library's.
#ifndef CALIB_TOOLS_COFTOOL_RECORDINGCOMMANDS_H
#define CALIB_TOOLS_COFTOOL_RECORDINGCOMMANDS_H

namespace coftool {

extern const char kPlanesHelp[];
extern const char kPhaseHelp[];

// Each takes the arguments after the command's name and returns the exit
// status.
int PlanesCommand(int argc, char** argv);
int PhaseCommand(int argc, char** argv);

}  // namespace coftool

#endif
