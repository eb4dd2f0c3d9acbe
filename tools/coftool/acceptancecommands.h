// coftool's acceptance commands: the spheres and the plate of a metric point
// cloud, and a plan of artefacts measured at several positions against the
// maximum permissible errors.
#ifndef CALIB_TOOLS_COFTOOL_ACCEPTANCECOMMANDS_H
#define CALIB_TOOLS_COFTOOL_ACCEPTANCECOMMANDS_H

namespace coftool {

extern const char kSpheresHelp[];
extern const char kFlatnessHelp[];
extern const char kAcceptanceHelp[];

// Each takes the arguments after the command's name and returns the exit
// status.
int SpheresCommand(int argc, char** argv);
int FlatnessCommand(int argc, char** argv);
int AcceptanceCommand(int argc, char** argv);

}  // namespace coftool

#endif
