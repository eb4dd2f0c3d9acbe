// coftool settings: a settings file (fringecal-settings 1) checked and shown.
#ifndef CALIB_TOOLS_COFTOOL_SETTINGSCOMMAND_H
#define CALIB_TOOLS_COFTOOL_SETTINGSCOMMAND_H

namespace coftool {

extern const char kSettingsHelp[];

// Takes the arguments after the command's name and returns the exit status.
int SettingsCommand(int argc, char** argv);

}  // namespace coftool

#endif
