// The runtime's host for a component's MATLAB code: GNU Octave, started as a
// child process without its own GUI and with the Qt graphics toolkit.
#ifndef CALIB_HOSTSTANDIN_MCR_OCTAVEHOST_H
#define CALIB_HOSTSTANDIN_MCR_OCTAVEHOST_H

#include <string>
#include <vector>

namespace mcr {

// What a MATLAB main function needs to run.
struct OctaveLaunch {
    std::string functionName;            // the main function, NAME.m in codeFolder
    std::string codeFolder;              // the component's folder, Octave's current folder
    std::string startFolder;             // the program's current folder, offered to the code
    std::vector<std::string> path;       // folders put on Octave's path, in order
    std::vector<std::string> arguments;  // handed to the function as texts
    std::string driverScript;            // run after a result of 0 (tests); may be empty
};

// The folders of a component's MATLAB path that exist on this machine: each
// record entry taken from the program's folder ("$TOOLBOXMATLABDIR" standing
// for its toolbox/matlab folder).  Entries that climb out of the program's
// folder ("..") or are absolute are left out.
std::vector<std::string> ExistingPathFolders(const std::string& programFolder,
                                             const char* const* entries, int count);

// Runs the launch's main function in a new Octave session and returns its
// result once it has returned; the session lives on while its figures are
// open, each one registered as a figure of the runtime.  kOctaveUnavailable,
// with a one-line reason, when the code cannot run here.
constexpr int kOctaveUnavailable = -1000;
int RunOctaveMain(const OctaveLaunch& launch, std::string* reason);

// Blocks until every Octave session has ended.
void WaitForOctaveSessions();

// Ends the sessions still running (their figures are discarded) and waits
// for them.
void EndOctaveSessions();

}  // namespace mcr

#endif
