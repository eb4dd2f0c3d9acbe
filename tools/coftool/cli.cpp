/*
 * Turns a command's arguments into values, reports problems in one form and keeps output files
 * apart from input files. ParseArgs splits the arguments into a Parsed, and the number parsers
 * then check the single values, leaving the target alone on failure. Usage and Failure print the
 * problem and return the exit status, so a command can return their result directly. CommandFiles
 * collects file identities through Identify, and its inputs must be registered before its outputs.
 * The remaining functions format numbers and JSON text or write a file.
 */
#include "cli.h"

#include "runlogname.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "replacefile.h"

namespace coftool {

int Help(const char* text) {
    std::fputs(text, stdout);
    return kOk;
}

// A null command stands for the program itself: the lines then read \"coftool: problem\" and \"run
// 'coftool --help' for usage\".
int Usage(const char* command, const std::string& problem) {
    std::fprintf(stderr, "coftool%s%s: %s\n", command ? " " : "", command ? command : "",
                 problem.c_str());
    std::fprintf(stderr, "run 'coftool %s--help' for usage\n",
                 command ? (std::string(command) + " ").c_str() : "");
    return kBadUsage;
}

int Failure(const char* command, const std::string& problem) {
    std::fprintf(stderr, "coftool %s: %s\n", command, problem.c_str());
    return kBadInput;
}

void WarnUnlessCofName(const char* command, const std::string& path) {
    if (runlogname::EndsInCof(path))
        return;
    const std::string log = runlogname::RunLogPath(path);
    std::fprintf(stderr,
                 "coftool %s: warning: %s does not end in .cof; Mirelund names a table's run log by "
                 "replacing the last three characters of its name with \"err\" (here %s)\n",
                 command, path.c_str(), log.c_str());
}

bool ParseDouble(const char* text, double* value) {
    if (*text == '\0')
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old ERANGE would otherwise
    // refuse a good number.
    errno = 0;
    double v = std::strtod(text, &end);
    // Text after the number is refused, as in 1.5mm, and so are inf and nan, which strtod itself
    // accepts.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool ParseIndex(const char* text, std::size_t* value) {
    // strtoull would skip leading blanks and take a sign, turning -1 into a huge value, so the
    // first character must be a digit.
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || v > 1000000000ull)
        return false;
    *value = static_cast<std::size_t>(v);
    return true;
}

// ParseIndex stops at 10^9, so the cast to int cannot overflow and a high above 10^9 has no
// further effect. A negative low or high would turn huge in the unsigned comparison.
bool ParseCount(const std::string& text, int low, int high, int* value) {
    std::size_t v = 0;
    if (!ParseIndex(text.c_str(), &v) || v < static_cast<std::size_t>(low) ||
        v > static_cast<std::size_t>(high)) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// Stops at the first problem or request for help, whichever comes first, so the caller tests help
// and problem before using the rest. An argument with one dash, such as -5, is positional, except
// -h.
Parsed ParseArgs(int argc, char** argv, const std::vector<std::pair<std::string, int>>& known) {
    Parsed p;
    bool onlyPositional = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (!onlyPositional && (arg == "--help" || arg == "-h")) {
            p.help = true;
            return p;
        }
        if (!onlyPositional && arg == "--") {
            onlyPositional = true;
            continue;
        }
        if (!onlyPositional && arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            bool isKnown = false;
            int values = 0;
            for (const auto& k : known) {
                if (k.first == arg) {
                    isKnown = true;
                    values = k.second;
                }
            }
            if (!isKnown) {
                p.problem = "unknown option " + arg;
                return p;
            }
            if (p.Option(arg)) {
                p.problem = arg + " given twice";
                return p;
            }
            // The second value is taken only when it parses as a number: after such an option, \"1
            // 2\" gives two values and \"1 a.cof\" gives one, leaving a.cof as a positional.
            if (values == kOneOrTwoNumbers) {
                values = 1;
                double second = 0.0;
                if (i + 2 < argc && ParseDouble(argv[i + 2], &second))
                    values = 2;
            }
            // With argc 3, an option at index 2 that takes one value gives 3 >= 3 and is refused.
            // Values are not inspected, so one that starts with dashes is taken too.
            if (i + values >= argc) {
                p.problem =
                    arg + " needs " + std::to_string(values) + " value" + (values > 1 ? "s" : "");
                return p;
            }
            std::vector<std::string> v(argv + i + 1, argv + i + 1 + values);
            p.options.emplace_back(arg, v);
            i += values;
            continue;
        }
        p.positional.push_back(arg);
    }
    return p;
}

namespace {

// What a path leads to: the file; for one not made yet its folder and name;
// where not even the folder is found, the path's text.
void Identify(const std::string& path, unsigned long long* device, unsigned long long* inode,
              std::string* name) {
    struct stat info;
    name->clear();
    if (stat(path.c_str(), &info) != 0) {
        const std::size_t slash = path.find_last_of('/');
        // The slash stays on the folder, so that /a.cof gives \"/\" and not an empty path.
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        if (stat(folder.c_str(), &info) != 0) {
            *device = *inode = 0;
            *name = path;
            return;
        }
        *name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    *device = static_cast<unsigned long long>(info.st_dev);
    *inode = static_cast<unsigned long long>(info.st_ino);
}

}  // namespace

void CommandFiles::Input(const std::string& path) {
    File f;
    f.path = path;
    Identify(path, &f.device, &f.inode, &f.name);
    // Identify leaves the name empty for a path that stat found, so a filled name means there is
    // no file to protect.
    if (f.name.empty())
        files_.push_back(f);
}

std::string CommandFiles::Output(const std::string& path) {
    File f;
    f.path = path;
    f.output = true;
    Identify(path, &f.device, &f.inode, &f.name);
    for (const File& other : files_) {
        // All three must agree: a.cof and ./a.cof, neither made yet, share the current folder's
        // device and inode and the name a.cof, so they clash.
        if (other.device != f.device || other.inode != f.inode || other.name != f.name)
            continue;
        if (!other.output)
            return "the output " + path + " is the input " + other.path + ": not replaced";
        return "the outputs " + other.path + " and " + path + " are one file";
    }
    files_.push_back(f);
    return "";
}

// *status is written only on a clash, so callers set it to kOk beforehand.
bool CommandFiles::Output(const char* command, const std::string& path, int* status) {
    const std::string problem = Output(path);
    if (problem.empty())
        return true;
    *status = Failure(command, problem);
    return false;
}

bool IsPngPath(const std::string& path) {
    if (path.size() < 5)
        return false;
    std::string ending = path.substr(path.size() - 4);
    for (char& ch : ending)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A name that is nothing but the ending, such as dir/.png, does not count.
    return ending == ".png" && path[path.size() - 5] != '/';
}

std::string Number(double v) {
    if (std::isnan(v))
        return "nan";
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

std::string JsonNumber(double v) {
    if (!std::isfinite(v))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    return replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), text.data(),
                                  text.size(), error);
}

}  // namespace coftool
