// Stand-in MEX library: printing, error raising, and the host side that loads
// plug-ins and calls them.
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "codelibrary.h"
#include "common.h"
#include "mexcall.h"

namespace {

// Thrown by mexErrMsgTxt and caught by mexcall::Call, which carries the text to
// the caller.  It unwinds through the plug-in's frames like any C++ exception.
struct RaisedError {
    std::string text;
};

// Both values are set together by SetPrintSink and read by Emit. They belong to the library as a
// whole, not to one call or module, so a sink stays in force until it is replaced.
mexcall::PrintSink printSink = nullptr;
void* printContext = nullptr;

void Emit(const char* text) {
    if (printSink != nullptr) {
        printSink(text, printContext);
    } else {
        std::fputs(text, stdout);
    }
}

}  // namespace

extern "C" {

// Formats the whole message before anything is emitted, so a sink gets one complete text per call.
// If formatting fails, nothing is printed and the result is -1.
int mexPrintf(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    const bool formatted = common::FormatV(&text, format, args);
    va_end(args);
    if (!formatted) {
        return -1;
    }
    Emit(text.c_str());
    return static_cast<int>(text.size());
}

void mexErrMsgTxt(const char* text) {
    // A std::string must not be built from a null pointer, so null text becomes an empty message.
    throw RaisedError{text ? text : ""};
}

}  // extern "C"

namespace mexcall {

void SetPrintSink(PrintSink sink, void* context) {
    printSink = sink;
    printContext = context;
}

const char* PluginExtension() {
#if defined(_WIN32) && !defined(_WIN64)
    return ".mexw32";
#elif defined(_WIN32)
    return ".mexw64";
#elif defined(__APPLE__)
    return ".mexmaci64";
#else
    return ".mexa64";
#endif
}

Module::~Module() {
    // Default-constructed and moved-from modules arrive here with a null handle_, so Close has to
    // accept null.
    codelibrary::Close(handle_);
}

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      name_(std::move(other.name_)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        // Takes over the current library and unloads it when this block ends, after the new
        // members are in place. Without the self-check above, a self-move would unload the library
        // still in use.
        Module old(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

Module Module::Load(const std::string& path, std::string* error) {
    Module module;
    std::string why;
    void* handle = codelibrary::Open(path, &why);
    if (handle == nullptr) {
        if (error)
            *error = "cannot load " + path + ": " + why;
        return module;
    }
    auto entry = reinterpret_cast<MexEntry>(codelibrary::Find(handle, "mexFunction"));
    // Stored before the entry check so that module's destructor closes the library on the failure
    // path.
    module.handle_ = handle;
    if (entry == nullptr) {
        if (error)
            *error = path + " does not export mexFunction";
        return Module();  // unloads through the temporary's destructor
    }
    module.entry_ = entry;
    // Keeps the file name up to its last dot: "/opt/p/calib.v2.mexa64" gives "calib.v2".
    std::string::size_type slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string::size_type dot = base.rfind('.');
    module.name_ = dot == std::string::npos ? base : base.substr(0, dot);
    return module;
}

Module Module::LoadByName(const std::string& directory, const std::string& name,
                          std::string* error) {
    if (directory.empty() || !codelibrary::IsAbsolute(directory)) {
        if (error)
            *error = "cannot load " + name + ": the plug-in folder \"" + directory +
                     "\" is not an absolute path";
        return Module();
    }
    const bool separated = directory.back() == '/' || directory.back() == '\\';
    return Load(directory + (separated ? "" : "/") + name + PluginExtension(), error);
}

CallResult Call(MexEntry entry, int nlhs, const std::vector<const mxArray*>& inputs) {
    CallResult result;
    // The plug-in may write to plhs[0] even when nlhs is 0, as MATLAB allows.
    std::vector<mxArray*> slots(static_cast<size_t>(nlhs > 0 ? nlhs : 1), nullptr);
    // The entry point takes a pointer to non-const slots, which the const inputs vector cannot
    // supply; the copy also keeps the caller's list unchanged.
    std::vector<const mxArray*> args(inputs);
    try {
        entry(nlhs, slots.data(), static_cast<int>(args.size()), args.data());
        result.ok = true;
    } catch (const RaisedError& raised) {
        result.error = raised.text;
    } catch (const std::bad_alloc&) {
        result.error = "out of memory";
    } catch (const std::exception& e) {
        result.error = std::string("unexpected exception: ") + e.what();
    } catch (...) {
        result.error = "unexpected exception";
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        // Owning each slot before the test releases whatever is not handed on. With nlhs 0 and
        // plhs[0] filled, the array is destroyed and outputs stays empty; after an error, outputs
        // is empty too.
        ArrayPtr owned(slots[i]);
        if (result.ok && static_cast<int>(i) < nlhs) {
            result.outputs.push_back(std::move(owned));
        }
    }
    return result;
}

}  // namespace mexcall
