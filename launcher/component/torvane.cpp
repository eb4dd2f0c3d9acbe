// The component Torvane: the console front end of the calibration toolkit that
// the launcher runs.  It calls the two plug-ins through the MEX host layer and
// prints through the runtime, so that everything reaches the launcher's output
// handlers.
//
//   Torvane calibrate <surfaces.cof> <width> <height> <no_img> <order> <intp_order>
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

#include "common.h"
#include "mclmcrrt.h"
#include "mexcall.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kRaisedError = 1;

const char kUsage[] =
    "usage: Torvane calibrate <surfaces.cof> <width> <height> <no_img> <order> <intp_order>\n"
    "       Torvane read <file.hxf>\n"
    "       Torvane help\n"
    "       Torvane                  (no arguments) opens the calibration window\n"
    "\n"
    "  calibrate  builds the calibration tables with Mirelund from plane1.txt ...\n"
    "             plane<no_img>.txt in the current folder and writes them to\n"
    "             <surfaces.cof> (its run log beside it, ending in \"err\"); <width> and\n"
    "             <height> are the table size, <order> the order of each pixel's\n"
    "             polynomial, <intp_order> the number of terms of the phase surfaces.\n"
    "  read       reads an HXF image with Pendrake and prints its size, class and\n"
    "             value range.\n";

using common::Format;

void Print(const std::string& text) {
    mclWriteOutput(text.c_str());
}
void PrintError(const std::string& text) {
    mclWriteError(text.c_str());
}

int UsageError(const std::string& problem) {
    PrintError("Torvane: " + problem + "\n" + "Run \"Torvane help\" for the usage.\n");
    return kUsageError;
}

// The plug-ins lie in mex/ beside the program's bin/ folder.
std::string PluginDirectory() {
    const char* programDirectory = mclComponentPath();
    return std::string(programDirectory != nullptr ? programDirectory : ".") + "/../mex";
}

// Routes what a plug-in prints into the runtime's normal output while it lives.
class PrintToRuntime {
  public:
    PrintToRuntime() {
        mexcall::SetPrintSink([](const char* text, void*) { mclWriteOutput(text); }, nullptr);
    }
    ~PrintToRuntime() { mexcall::SetPrintSink(nullptr, nullptr); }
    PrintToRuntime(const PrintToRuntime&) = delete;
    PrintToRuntime& operator=(const PrintToRuntime&) = delete;
};

// Loads the plug-in and calls it; on failure reports and returns false.
bool CallPlugin(const char* name, int nlhs, const std::vector<const mxArray*>& inputs,
                mexcall::CallResult* result) {
    std::string error;
    mexcall::Module module = mexcall::Module::LoadByName(PluginDirectory(), name, &error);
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

int Calibrate(int argc, const char** argv) {
    if (argc != 8) {
        return UsageError(
            "calibrate takes <surfaces.cof> <width> <height> <no_img> <order> "
            "<intp_order>");
    }
    static const char* const kNames[] = {"width", "height", "no_img", "order", "intp_order"};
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
    mexcall::CallResult result;
    return CallPlugin("Mirelund", 0, inputs, &result) ? 0 : kRaisedError;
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

}  // namespace

MCL_COMPONENT_MAIN(Torvane) {
    if (argc < 2)
        return OpenWindow(argc, argv);
    if (std::strcmp(argv[1], "help") == 0) {
        Print(kUsage);
        return argc <= 2 ? 0 : UsageError("help takes no arguments");
    }
    const std::string command = argv[1];
    if (command == "calibrate")
        return Calibrate(argc, argv);
    if (command == "read")
        return Read(argc, argv);
    return UsageError("unknown command \"" + command + "\"");
}
