// coftool's ripple command, and the ripple correction that apply and
// validate take with --ripple.
#ifndef CALIB_TOOLS_COFTOOL_RIPPLECOMMAND_H
#define CALIB_TOOLS_COFTOOL_RIPPLECOMMAND_H

#include <string>
#include <vector>

#include "libraries.h"
#include "maps.h"
#include "validation.h"

namespace coftool {

extern const char kRippleHelp[];

// coftool ripple: the arguments after the command's name; the exit status.
int RippleCommand(int argc, char** argv);

// apply --ripple FILE: takes the ripple of the file out of the phase map.
bool TakeRippleOut(const std::string& ripplePath, Map* phase, std::string* error);

// validate --ripple FILE: the held-out errors of the planes with the ripple
// of the file taken out, and the line that says how much of the held-out
// error the ripple explains.
bool ValidateWithoutRipple(const std::string& ripplePath,
                           const std::vector<validation::Plane>& planes, int order, int intp,
                           const validation::Options& options, validation::Result* result,
                           std::string* error);
std::string RippleExplains(const validation::Stats& with, const validation::Stats& without);
// The share of the held-out mean square that the ripple explains.
double RippleShare(const validation::Stats& with, const validation::Stats& without);

}  // namespace coftool

#endif
