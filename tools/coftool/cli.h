// The command-line conventions shared by coftool's commands: options with a
// fixed number of values, one-line problems, and the exit status.
#ifndef CALIB_TOOLS_COFTOOL_CLI_H
#define CALIB_TOOLS_COFTOOL_CLI_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace coftool {

constexpr int kOk = 0;
constexpr int kBadInput = 1;
constexpr int kBadUsage = 2;

// An option that takes one number, or two when the next argument is a number
// as well.
constexpr int kOneOrTwoNumbers = -2;

// Prints text on the standard output; returns kOk.
int Help(const char* text);
// "coftool COMMAND: problem" and where to find the usage; returns kBadUsage.
int Usage(const char* command, const std::string& problem);
// "coftool COMMAND: problem"; returns kBadInput.
int Failure(const char* command, const std::string& problem);

// Warns on the error stream when a table's name does not end in ".cof"
// (in any case): Mirelund names a table's run log by replacing the last three
// characters of its name with "err", which cuts any other name.
void WarnUnlessCofName(const char* command, const std::string& path);

// A finite decimal number, the whole text.
bool ParseDouble(const char* text, double* value);
// A whole number from 0 to 10^9, the whole text.
bool ParseIndex(const char* text, std::size_t* value);
// A whole number from low to high (both from 0), the whole text.
bool ParseCount(const std::string& text, int low, int high, int* value);

// Splits the arguments of one command into positionals and options.  Each
// option name maps to the number of values it takes.
struct Parsed {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::vector<std::string>>> options;
    bool help = false;
    std::string problem;

    const std::vector<std::string>* Option(const std::string& name) const {
        const std::vector<std::string>* found = nullptr;
        for (const auto& o : options) {
            if (o.first == name)
                found = &o.second;
        }
        return found;
    }
};

Parsed ParseArgs(int argc, char** argv, const std::vector<std::pair<std::string, int>>& known);

// The files of one command, to keep each output off the command's inputs and
// off its other outputs.  Two paths are one file when they lead (after links)
// to the same device and inode; an output that does not exist yet is known by
// its folder's device and inode and its own name.
class CommandFiles {
  public:
    // A file the command reads; one that cannot be found is left out.
    void Input(const std::string& path);
    // Takes path as one of the outputs: "" when it is none of the inputs and
    // outputs so far, otherwise the problem, naming both ("the output OUT is
    // the input IN: not replaced", "the outputs A and B are one file").
    std::string Output(const std::string& path);
    // The same; on a clash Failure(command, problem) goes to *status and the
    // result is false.
    bool Output(const char* command, const std::string& path, int* status);

  private:
    struct File {
        std::string path;
        unsigned long long device = 0, inode = 0;
        std::string name;  // of a file not made yet, in the folder device/inode
        bool output = false;
    };
    std::vector<File> files_;
};

// Whether path names a PNG picture (ends in .png, in any case).
bool IsPngPath(const std::string& path);

// %.9g, or "nan".
std::string Number(double v);

// A JSON number (%.9g), or null when v is not finite; a JSON string.
std::string JsonNumber(double v);
std::string JsonString(const std::string& text);

// Writes text to path whole or not at all, as an output file (replacefile's
// output options).
bool WriteText(const std::string& path, const std::string& text, std::string* error);

}  // namespace coftool

#endif
