// Host side of the stand-in MEX interface: load a plug-in by name, call its
// mexFunction with argument arrays, collect its outputs or the error it raised,
// and route what it prints.
#ifndef CALIB_HOSTSTANDIN_MEXCALL_H
#define CALIB_HOSTSTANDIN_MEXCALL_H

#include <memory>
#include <string>
#include <vector>

#include "mex.h"

namespace mexcall {

using MexEntry = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Receives every text that a plug-in prints; the text is NUL-terminated.
using PrintSink = void (*)(const char* text, void* context);

// Routes mexPrintf output to sink; a null sink restores the standard output stream.
CALIB_MEX_API void SetPrintSink(PrintSink sink, void* context);

struct ArrayDeleter {
    void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using ArrayPtr = std::unique_ptr<mxArray, ArrayDeleter>;

// The platform's file name ending of plug-ins (".mexa64", ".mexw32", ...).
CALIB_MEX_API const char* PluginExtension();

// A loaded plug-in library.  Unloaded when destroyed.
class CALIB_MEX_API Module {
  public:
    Module() = default;
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads the library at the absolute path and finds its mexFunction.  On
    // failure (a relative path included) returns a module that is not loaded
    // and sets error.
    static Module Load(const std::string& path, std::string* error);
    // Loads NAME plus the plug-in extension from the absolute directory.
    static Module LoadByName(const std::string& directory, const std::string& name,
                             std::string* error);

    bool IsLoaded() const { return entry_ != nullptr; }
    MexEntry Entry() const { return entry_; }
    const std::string& Name() const { return name_; }

  private:
    void* handle_ = nullptr;
    MexEntry entry_ = nullptr;
    std::string name_;
};

struct CallResult {
    bool ok = false;
    std::string error;              // the text given to mexErrMsgTxt, when !ok
    std::vector<ArrayPtr> outputs;  // nlhs slots; a slot the plug-in left empty is null
};

// Calls entry synchronously with nlhs requested outputs and the given inputs.
// An error raised through mexErrMsgTxt (or any exception that escapes the
// plug-in) ends the call; the outputs made so far are then released.
CALIB_MEX_API CallResult Call(MexEntry entry, int nlhs, const std::vector<const mxArray*>& inputs);

}  // namespace mexcall

#endif
