// coftool calibrate: the Mirelund plug-in's calibration run as a command.
#ifndef CALIB_TOOLS_COFTOOL_CALIBRATECOMMAND_H
#define CALIB_TOOLS_COFTOOL_CALIBRATECOMMAND_H

namespace coftool {

extern const char kCalibrateHelp[];

// Takes the arguments after the command's name and returns the exit status.
int CalibrateCommand(int argc, char** argv);

}  // namespace coftool

#endif
