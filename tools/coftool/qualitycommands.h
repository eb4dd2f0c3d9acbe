// coftool's commands that measure a calibration on its plane files:
// validate, sweep and check.
#ifndef CALIB_TOOLS_COFTOOL_QUALITYCOMMANDS_H
#define CALIB_TOOLS_COFTOOL_QUALITYCOMMANDS_H

namespace coftool {

extern const char kValidateHelp[];
extern const char kSweepHelp[];
extern const char kCheckHelp[];

// Each takes the arguments after the command's name and returns the exit
// status.
int ValidateCommand(int argc, char** argv);
int SweepCommand(int argc, char** argv);
int CheckCommand(int argc, char** argv);

}  // namespace coftool

#endif
