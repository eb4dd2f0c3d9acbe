// coftool report: a calibration report, one self-contained HTML page.
#ifndef CALIB_TOOLS_COFTOOL_REPORTCOMMAND_H
#define CALIB_TOOLS_COFTOOL_REPORTCOMMAND_H

namespace coftool {

extern const char kReportHelp[];

// Takes the arguments after the command's name and returns the exit status.
int ReportCommand(int argc, char** argv);

}  // namespace coftool

#endif
