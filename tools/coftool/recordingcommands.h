// coftool's commands over the camera's recordings: planes (a recordings
// manifest to plane files), phase (the recordings of one position to a phase
// map), patterns (the projector's phase-shifted fringes) and psi (the camera's
// images of them to a recording).  The decoding is the recordings library's.
#ifndef CALIB_TOOLS_COFTOOL_RECORDINGCOMMANDS_H
#define CALIB_TOOLS_COFTOOL_RECORDINGCOMMANDS_H

#include <string>
#include <vector>

namespace coftool {

extern const char kPlanesHelp[];
extern const char kPhaseHelp[];
extern const char kPatternsHelp[];
extern const char kPsiHelp[];

// Each takes the arguments after the command's name and returns the exit
// status.
int PlanesCommand(int argc, char** argv);
int PhaseCommand(int argc, char** argv);
int PatternsCommand(int argc, char** argv);
int PsiCommand(int argc, char** argv);

// "F1,F2,...": fringe counts, whole numbers from 1 to 1000000.
bool ParseCounts(const std::string& list, std::vector<int>* counts);

}  // namespace coftool

#endif
