// The component Torvane: the console front end of the calibration toolkit that
// the launcher runs.  It calls the two plug-ins through the MEX host layer and
// prints through the runtime, so that everything reaches the launcher's output
// handlers.
//
//   Torvane calibrate <surfaces.cof> <width> <height> <no_img> <order> <intp_order>
//   Torvane calibrate --settings <fringecal.settings>
//   Torvane read <file.hxf>
//   Torvane help
//   Torvane            (the calibration window, MATLAB code run through the runtime)
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "common.h"
#include "mclmcrrt.h"
#include "mexcall.h"
#include "runlogname.h"
#include "settingsfile.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kRaisedError = 1;

// The plug-ins keep at most this many characters of a text argument (a file
// path): a longer one would silently name another file.
constexpr std::size_t kPluginTextLimit = 254;

const char kUsage[] =
    "usage: Torvane calibrate <surfaces.cof> <width> <height> <no_img> <order> <intp_order>\n"
    "       Torvane calibrate --settings <fringecal.settings>\n"
    "       Torvane read <file.hxf>\n"
    "       Torvane help | --help | -h\n"
    "       Torvane --version\n"
    "       Torvane                  (no arguments) opens the calibration window\n"
    "\n"
    "  calibrate  builds the calibration tables with Mirelund from plane1.txt ...\n"
    "             plane<no_img>.txt in the current folder and writes them to\n"
    "             <surfaces.cof> (its run log beside it, ending in \"err\"); <width> and\n"
    "             <height> are the table size, <order> the order of each pixel's\n"
    "             polynomial, <intp_order> the number of terms of the phase surfaces.\n"
    "             With --settings, the table size, order, intp_order and table file\n"
    "             (default surfaces.cof) come from a settings file (fringecal-settings 1,\n"
    "             as the calibration window's \"Save settings\" writes it), and <no_img>\n"
    "             is the number of plane files plane1.txt, plane2.txt, ... present.\n"
    "  read       reads an HXF image with Pendrake and prints its size, class and\n"
    "             value range.\n";

using common::Format;

// Set once a text did not reach the normal output whole: the command then
// fails, whatever it did besides.
bool outputFailed = false;

void Print(const std::string& text) {
    const int written = mclWriteOutput(text.c_str());
    if (written < 0 || static_cast<std::size_t>(written) != text.size())
        outputFailed = true;
}
void PrintError(const std::string& text) {
    mclWriteError(text.c_str());
}

// Refuses a text argument that a plug-in would cut short.
bool FitsPlugin(const char* what, const char* text, int* status) {
    if (std::strlen(text) <= kPluginTextLimit)
        return true;
    PrintError(std::string("Torvane: ") + what + " is " + std::to_string(std::strlen(text)) +
               " characters long; the plug-ins take at most " + std::to_string(kPluginTextLimit) +
               "\n");
    *status = kUsageError;
    return false;
}

// What identifies one version of a file: a file replaced or rewritten has
// another stamp.  Equal stamps for two missing files.
struct FileStamp {
    bool exists = false;
    unsigned long long identity[5] = {};
    bool operator==(const FileStamp& other) const {
        return exists == other.exists &&
               std::memcmp(identity, other.identity, sizeof identity) == 0;
    }
};

FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        stamp.exists = true;
        const auto join = [](DWORD high, DWORD low) {
            return (static_cast<unsigned long long>(high) << 32) | low;
        };
        stamp.identity[0] = join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime);
        stamp.identity[1] =
            join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
        stamp.identity[2] = join(data.nFileSizeHigh, data.nFileSizeLow);
    }
#else
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        stamp.exists = true;
        stamp.identity[0] = static_cast<unsigned long long>(info.st_dev);
        stamp.identity[1] = static_cast<unsigned long long>(info.st_ino);
        stamp.identity[2] = static_cast<unsigned long long>(info.st_size);
        stamp.identity[3] = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                            static_cast<unsigned long long>(info.st_mtim.tv_nsec);
        stamp.identity[4] = static_cast<unsigned long long>(info.st_ctim.tv_sec) * 1000000000ull +
                            static_cast<unsigned long long>(info.st_ctim.tv_nsec);
    }
#endif
    return stamp;
}

int UsageError(const std::string& problem) {
    PrintError("Torvane: " + problem + "\n" + "Run \"Torvane help\" for the usage.\n");
    return kUsageError;
}

// The plug-ins lie in mex/ beside the folder that holds the program's real
// file; empty when that folder cannot be known.
std::string PluginDirectory() {
    const char* programFolder = mclProgramFolder();
    if (programFolder == nullptr)
        return std::string();
    std::string folder = programFolder;
    std::string::size_type end = folder.find_last_of("/\\");
    if (end == std::string::npos)
        return std::string();
    const std::string parent = folder.substr(0, end == 0 ? 1 : end);
    const bool separated = parent.back() == '/' || parent.back() == '\\';
    return parent + (separated ? "" : "/") + "mex";
}

// Routes what a plug-in prints into the runtime's normal output while it lives.
class PrintToRuntime {
  public:
    PrintToRuntime() {
        mexcall::SetPrintSink(
            [](const char* text, void*) {
                const int written = mclWriteOutput(text);
                if (written < 0 || static_cast<std::size_t>(written) != std::strlen(text))
                    outputFailed = true;
            },
            nullptr);
    }
    ~PrintToRuntime() { mexcall::SetPrintSink(nullptr, nullptr); }
    PrintToRuntime(const PrintToRuntime&) = delete;
    PrintToRuntime& operator=(const PrintToRuntime&) = delete;
};

// Loads the plug-in and calls it; on failure reports and returns false.
bool CallPlugin(const char* name, int nlhs, const std::vector<const mxArray*>& inputs,
                mexcall::CallResult* result) {
    const std::string directory = PluginDirectory();
    if (directory.empty()) {
        PrintError(std::string("Torvane: cannot load ") + name +
                   ": the folder of the running program cannot be found\n");
        return false;
    }
    std::string error;
    mexcall::Module module = mexcall::Module::LoadByName(directory, name, &error);
    if (!module.IsLoaded()) {
        PrintError("Torvane: " + error + "\n");
        return false;
    }
    {
        PrintToRuntime route;
        *result = mexcall::Call(module.Entry(), nlhs, inputs);
    }
    if (!result->ok) {
        PrintError(std::string(name) + ": " + result->error + "\n");
        return false;
    }
    return true;
}

bool ParseNumber(const char* token, double* value) {
    if (*token == '\0')
        return false;
    char* end = nullptr;
    const double v = std::strtod(token, &end);
    if (*end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// Mirelund names the run log by replacing the last three characters of the
// table's name with "err": a name that does not end in ".cof" is cut.
void WarnUnlessCofName(const std::string& path) {
    if (runlogname::EndsInCof(path))
        return;
    const std::string log = runlogname::RunLogPath(path);
    PrintError("Torvane: warning: " + path +
               " does not end in .cof; its run log is named by replacing the last three "
               "characters with \"err\": " + log + "\n");
}

int Calibrate(int argc, const char** argv);

// calibrate --settings FILE: the same call with the file's settings and the
// plane files of the current folder.
int CalibrateWithSettings(const char* file) {
    settingsfile::Settings settings;
    std::string error;
    if (!settingsfile::Read(file, &settings, &error)) {
        PrintError("Torvane: " + error + "\n");
        return kRaisedError;
    }
    const char* missing = settings.width == 0       ? "width"
                          : settings.height == 0    ? "height"
                          : settings.order == 0     ? "order"
                          : settings.intpOrder == 0 ? "intp_order"
                                                    : nullptr;
    if (missing != nullptr) {
        PrintError(Format("Torvane: %s gives no %s\n", file, missing));
        return kRaisedError;
    }
    int planes = 0;
    while (StampOf(Format("plane%d.txt", planes + 1)).exists)
        ++planes;
    const std::string table = settings.table.empty() ? "surfaces.cof" : settings.table;
    const std::string numbers[5] = {std::to_string(settings.width), std::to_string(settings.height),
                                    std::to_string(planes), std::to_string(settings.order),
                                    std::to_string(settings.intpOrder)};
    const char* args[8] = {"Torvane", "calibrate", table.c_str()};
    for (int k = 0; k < 5; ++k)
        args[3 + k] = numbers[k].c_str();
    return Calibrate(8, args);
}

int Calibrate(int argc, const char** argv) {
    if (argc == 4 && std::strcmp(argv[2], "--settings") == 0)
        return CalibrateWithSettings(argv[3]);
    if (argc != 8) {
        return UsageError(
            "calibrate takes <surfaces.cof> <width> <height> <no_img> <order> "
            "<intp_order>");
    }
    static const char* const kNames[] = {"width", "height", "no_img", "order", "intp_order"};
    int status = 0;
    if (!FitsPlugin("<surfaces.cof>", argv[2], &status))
        return status;
    WarnUnlessCofName(argv[2]);
    std::vector<mexcall::ArrayPtr> owned;
    owned.emplace_back(mxCreateString(argv[2]));
    for (int k = 0; k < 5; ++k) {
        double value = 0;
        if (!ParseNumber(argv[3 + k], &value)) {
            return UsageError(Format("<%s> must be a number, not \"%s\"", kNames[k], argv[3 + k]));
        }
        owned.emplace_back(mxCreateDoubleScalar(value));
    }
    std::vector<const mxArray*> inputs;
    for (const auto& array : owned)
        inputs.push_back(array.get());
    // Mirelund reports its failures (a missing plane file, a coefficient file
    // that cannot be written) on the console and returns normally: the run has
    // succeeded only when a new coefficient file is in place.
    const FileStamp before = StampOf(argv[2]);
    mexcall::CallResult result;
    if (!CallPlugin("Mirelund", 0, inputs, &result))
        return kRaisedError;
    const FileStamp after = StampOf(argv[2]);
    if (!after.exists || after == before) {
        PrintError(Format("Torvane: calibrate wrote no coefficient file %s\n", argv[2]));
        return kRaisedError;
    }
    return 0;
}

// Smallest and largest value of data, NaN left out; false when there is none.
bool Range(const double* data, std::size_t count, double* low, double* high) {
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isnan(data[i]))
            continue;
        if (!any || data[i] < *low)
            *low = data[i];
        if (!any || data[i] > *high)
            *high = data[i];
        any = true;
    }
    return any;
}

std::string RangeText(const double* data, std::size_t count) {
    double low = 0, high = 0;
    if (data == nullptr || !Range(data, count, &low, &high))
        return "none";
    return Format("%.9g to %.9g", low, high);
}

int Read(int argc, const char** argv) {
    if (argc != 3)
        return UsageError("read takes one <file.hxf>");
    int status = 0;
    if (!FitsPlugin("<file.hxf>", argv[2], &status))
        return status;
    mexcall::ArrayPtr name(mxCreateString(argv[2]));
    mexcall::CallResult result;
    if (!CallPlugin("Pendrake", 2, {name.get()}, &result))
        return kRaisedError;
    const mxArray* image = result.outputs[0].get();
    const mxArray* mask = result.outputs.size() > 1 ? result.outputs[1].get() : nullptr;
    if (image == nullptr) {
        PrintError("Torvane: Pendrake returned no image\n");
        return kRaisedError;
    }
    const std::size_t count = mxGetNumberOfElements(image);
    std::string text = Format("%s\n", argv[2]);
    text += "size: " + std::to_string(mxGetM(image)) + " x " + std::to_string(mxGetN(image)) +
            " (rows x columns)\n";
    text += Format("class: %s%s\n", mxIsComplex(image) ? "complex " : "", mxGetClassName(image));
    if (mxIsDouble(image)) {
        text += "range: real " + RangeText(mxGetPr(image), count);
        if (mxIsComplex(image))
            text += ", imaginary " + RangeText(mxGetPi(image), count);
        text += "\n";
    }
    if (mask != nullptr && mxGetClassID(mask) == mxUINT8_CLASS) {
        const auto* bytes = static_cast<const unsigned char*>(mxGetData(mask));
        const std::size_t pixels = mxGetNumberOfElements(mask);
        std::size_t set = 0;
        for (std::size_t i = 0; i < pixels; ++i)
            set += bytes[i] != 0;
        text += std::string("mask: ") + mxGetClassName(mask) + ", " + std::to_string(set) + " of " +
                std::to_string(pixels) + " pixels set\n";
    }
    Print(text);
    return 0;
}

// Without arguments the component opens its calibration window: the MATLAB
// main function Torvane.m beside this library, which the runtime hosts.  Where
// that cannot run, one line says why and the console usage follows.
int OpenWindow(int argc, const char** argv) {
    char reason[512];
    const int result = mclRunMatlabMain("Torvane", argc, argv, reason, sizeof reason);
    if (result != MCL_MATLAB_UNAVAILABLE)
        return result;
    PrintError(std::string("Torvane: the calibration window cannot open: ") + reason + "\n");
    Print(kUsage);
    return 0;
}

int Command(int argc, const char** argv) {
    if (argc < 2)
        return OpenWindow(argc, argv);
    if (std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 ||
        std::strcmp(argv[1], "-h") == 0) {
        Print(kUsage);
        return argc <= 2 ? 0 : UsageError("help takes no arguments");
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        Print(std::string("Torvane ") + CALIB_VERSION + "\n");
        return argc <= 2 ? 0 : UsageError("--version takes no arguments");
    }
    const std::string command = argv[1];
    if (command == "calibrate")
        return Calibrate(argc, argv);
    if (command == "read")
        return Read(argc, argv);
    return UsageError("unknown command \"" + command + "\"");
}

}  // namespace

MCL_COMPONENT_MAIN(Torvane) {
    outputFailed = false;
    const int status = Command(argc, argv);
    if (outputFailed) {
        PrintError("Torvane: cannot write to the standard output\n");
        return status != 0 ? status : kRaisedError;
    }
    return status;
}
