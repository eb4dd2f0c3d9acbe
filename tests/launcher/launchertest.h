// Helpers of the launcher tests.
#ifndef CALIB_TESTS_LAUNCHER_LAUNCHERTEST_H
#define CALIB_TESTS_LAUNCHER_LAUNCHERTEST_H

#include <string>
#include <vector>

#include "testsupport.h"

namespace launchertest {

// The session key file's name, beside the program.
extern const char kSessionKeyFile[];

std::string ComponentFileName();  // "Torvane" plus the platform's library ending
std::string ProgramFileName();    // "Torvane", "Torvane.exe" on Windows

// Copies the build's stand-in host libraries into root/lib, where a program in
// root/bin (or any folder of root) finds them (nothing on Windows).
void CopyLibraries(const std::string& root);

// A copy of the launcher in bin/ of a fresh folder with its session key file and
// a component of its own: bin/Torvane, bin/Torvane.sessionkey and
// bin/Torvane_component/Torvane.so, with the host libraries in lib/ (on Windows
// in bin/).  The folder has no mex/ beside bin/.
class Installation {
  public:
    // component: the library to install as the component (the probe by default);
    // folderName: the name of the program's folder.
    explicit Installation(const std::string& component = TORVANE_PROBE,
                          const std::string& folderName = "bin");
    const std::string& Root() const { return dir_.Path(); }
    const std::string& Folder() const { return bin_; }  // where the program lies
    std::string Program() const { return bin_ + "/" + ProgramFileName(); }
    std::string File(const std::string& name) const { return bin_ + "/" + name; }

  private:
    testsupport::TempDir dir_;
    std::string bin_;
};

// The lines of a trace file written through MCR_STANDIN_TRACE.
std::vector<std::string> ReadLines(const std::string& path);

// Position of the first line that starts with prefix, or -1.
int Find(const std::vector<std::string>& lines, const std::string& prefix);

// The texts of a file of NUL-terminated texts.
std::vector<std::string> ReadTexts(const std::string& path);

// The exit status that a result of -1 gives.
#if defined(_WIN32)
constexpr int kExitMinusOne = -1;
#else
constexpr int kExitMinusOne = 255;
#endif

// This process's environment.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The folder of the running program.
std::string RunningProgramDirectory();

}  // namespace launchertest

#endif
