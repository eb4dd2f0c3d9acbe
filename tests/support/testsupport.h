// Helpers shared by the test programs.
#ifndef CALIB_TESTS_SUPPORT_TESTSUPPORT_H
#define CALIB_TESTS_SUPPORT_TESTSUPPORT_H

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Where the build put things.
std::string MexDir();        // our stand-in host's plug-ins
std::string OctaveMexDir();  // the Octave builds of the plug-ins
std::string BinDir();        // programs
std::string SourceDir();

// A fresh folder, removed with its contents when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);  // empty when missing
// The file as a text-mode stream reads it: on Windows, where text files end
// their lines with CR LF, each CR LF comes back as LF.  Empty when missing.
std::string ReadTextFile(const std::string& path);
bool FileExists(const std::string& path);

struct ProcessResult {
    int exitCode = -1;  // the exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string workingDirectory;            // empty: this process's
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    std::string input;                       // fed to the standard input
    long fileSizeLimit = -1;                 // RLIMIT_FSIZE in bytes, when >= 0
    long addressSpaceLimit = -1;             // RLIMIT_AS in bytes, when >= 0
    // Run as a user other than root (see Unprivileged below) when this process
    // is root.
    bool unprivileged = false;
    std::string executable;  // the program file, when argv[0] is to say something else
    std::string stdoutPath;  // the standard output goes to this file (not on Windows)
};

// Runs argv[0] (searched on PATH when it has no slash) with the given arguments
// and collects its output.
ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// True when a program of that name is on PATH.
bool HaveProgram(const std::string& name);

// For tests that need an outside tool: skips the test with the reason, or
// fails it when CI=true (where a missing tool is a failure).
#define REQUIRE_TOOL(available, what)                                                   \
    do {                                                                                \
        if (!(available)) {                                                             \
            if (::testsupport::InCi()) {                                                \
                FAIL() << what << " is missing (CI=true: a missing tool is a failure)"; \
            }                                                                           \
            GTEST_SKIP() << what << " is missing";                                      \
        }                                                                               \
    } while (0)

bool InCi();

// File permissions are tested as a user other than root, which ignores them.
// A root process hands such work to a child that runs as the user and group
// 65534 without supplementary groups; any other user runs it as it is.
constexpr int kUnprivilegedId = 65534;
// Drops this (child) process's privileges as above; false when that cannot be
// done.
bool BecomeUnprivileged();
// Why no process here can run as a user other than root (empty when one can).
std::string UnprivilegedUnavailable();
// Hands path and everything under it to the unprivileged user (when this
// process is root), so that the user may work with the files a test made.
void GiveToUnprivileged(const std::string& path);

// For tests of file permissions: skips the test with the reason when no child
// can run as a user other than root, or fails it when CI=true.
#define REQUIRE_UNPRIVILEGED()                                                       \
    do {                                                                             \
        const std::string why = ::testsupport::UnprivilegedUnavailable();            \
        if (!why.empty()) {                                                          \
            if (::testsupport::InCi()) {                                             \
                FAIL() << "cannot run as a user other than root (CI=true): " << why; \
            }                                                                        \
            GTEST_SKIP() << "cannot run as a user other than root: " << why;         \
        }                                                                            \
    } while (0)

}  // namespace testsupport

#endif
