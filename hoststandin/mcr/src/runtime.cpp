// Stand-in compiler runtime: application and instance lifecycle, the component
// call, figures with their timer thread, output routing and the event trace.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "mclmcrrt.h"
#include "octavehost.h"
#include "recordcheck.h"

struct mclInstanceData {
    const mclComponentRecord* record = nullptr;
    std::string name;
    std::string componentPath;
    mclOutputHandlerFcn errorHandler = nullptr;
    mclOutputHandlerFcn printHandler = nullptr;
    void* library = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

bool SettingOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// ---- Event trace (MCR_STANDIN_TRACE) ----

std::mutex traceMutex;

void Trace(const std::string& event) {
    const char* path = std::getenv("MCR_STANDIN_TRACE");
    if (path == nullptr || *path == '\0')
        return;
    std::lock_guard<std::mutex> lock(traceMutex);
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", event.c_str());
        std::fclose(file);
    }
}

// ---- Component libraries ----

const char* LibraryExtension() {
#if defined(_WIN32)
    return ".dll";
#elif defined(__APPLE__)
    return ".dylib";
#else
    return ".so";
#endif
}

void* OpenLibrary(const std::string& path, std::string* error) {
#if defined(_WIN32)
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr)
        *error = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(handle);
#else
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = why ? why : "unknown error";
    }
    return handle;
#endif
}

mclComponentMainFcn FindMain(void* library, const std::string& symbol) {
#if defined(_WIN32)
    return reinterpret_cast<mclComponentMainFcn>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol.c_str())));
#else
    return reinterpret_cast<mclComponentMainFcn>(dlsym(library, symbol.c_str()));
#endif
}

void CloseLibrary(void* library) {
    if (library == nullptr)
        return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

// ---- Runtime state ----

struct Figure {
    mclInstanceData* owner = nullptr;
    mclFigureCloseFcn onClose = nullptr;
    void* context = nullptr;
    bool hasDeadline = false;
    Clock::time_point deadline;
};

struct Runtime {
    std::mutex mutex;
    std::condition_variable changed;  // figures closed or scheduled, shutdown
    bool started = false;
    bool instancesAllowed = false;
    std::vector<mclInstanceData*> instances;
    std::map<int, Figure> figures;
    int nextFigure = 1;
    int closingNow = 0;  // close functions running outside the lock
    std::thread timer;
    bool stopTimer = false;
};

// Never destroyed: the timer thread may still run while the process exits.
Runtime& State() {
    static Runtime* runtime = new Runtime;
    return *runtime;
}

std::mutex outputMutex;

// The instance whose handlers receive component output: the latest live one.
mclInstanceData* OutputInstance(Runtime& rt) {
    return rt.instances.empty() ? nullptr : rt.instances.back();
}

int Emit(bool error, const char* text) {
    if (text == nullptr)
        text = "";
    mclOutputHandlerFcn handler = nullptr;
    {
        Runtime& rt = State();
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (mclInstanceData* instance = OutputInstance(rt)) {
            handler = error ? instance->errorHandler : instance->printHandler;
        }
    }
    std::lock_guard<std::mutex> lock(outputMutex);
    if (handler != nullptr)
        return handler(text);
    std::FILE* stream = error ? stderr : stdout;
    const std::size_t length = std::strlen(text);
    return static_cast<int>(std::fwrite(text, 1, length, stream));
}

void Report(mclOutputHandlerFcn handler, const std::string& message) {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (handler != nullptr) {
        handler(message.c_str());
    } else {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

bool IsLive(Runtime& rt, mclInstanceData* instance) {
    return std::find(rt.instances.begin(), rt.instances.end(), instance) != rt.instances.end();
}

// Takes figure out of the open ones and runs its close function outside the lock.
void CloseLocked(Runtime& rt, std::unique_lock<std::mutex>& lock, int figure, const char* why) {
    auto it = rt.figures.find(figure);
    Figure closed = it->second;
    rt.figures.erase(it);
    ++rt.closingNow;
    lock.unlock();
    Trace("figure " + std::to_string(figure) + " closed (" + why + ")");
    if (closed.onClose != nullptr)
        closed.onClose(figure, closed.context);
    lock.lock();
    --rt.closingNow;
    rt.changed.notify_all();
}

void TimerLoop() {
    Runtime& rt = State();
    std::unique_lock<std::mutex> lock(rt.mutex);
    while (!rt.stopTimer) {
        int due = 0;
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [id, figure] : rt.figures) {
            if (figure.hasDeadline && figure.deadline < next) {
                next = figure.deadline;
                due = id;
            }
        }
        if (due == 0) {
            rt.changed.wait(lock);
        } else if (Clock::now() >= next) {
            CloseLocked(rt, lock, due, "after its delay");
        } else {
            rt.changed.wait_until(lock, next);
        }
    }
}

// Drops the figures of owner (all figures for null) without their close functions.
void DiscardFiguresLocked(Runtime& rt, mclInstanceData* owner, bool all) {
    for (auto it = rt.figures.begin(); it != rt.figures.end();) {
        if (all || it->second.owner == owner) {
            Trace("figure " + std::to_string(it->first) + " discarded");
            it = rt.figures.erase(it);
        } else {
            ++it;
        }
    }
    rt.changed.notify_all();
}

int OpenFigure(const char* title, mclFigureCloseFcn onClose, void* context, int closeAfterMs) {
    Runtime& rt = State();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.started)
        return 0;
    const int id = rt.nextFigure++;
    Figure figure;
    figure.owner = OutputInstance(rt);
    figure.onClose = onClose;
    figure.context = context;
    if (closeAfterMs >= 0) {
        figure.hasDeadline = true;
        figure.deadline = Clock::now() + std::chrono::milliseconds(closeAfterMs);
        if (!rt.timer.joinable())
            rt.timer = std::thread(TimerLoop);
    }
    rt.figures[id] = figure;
    Trace("figure " + std::to_string(id) + " opened: " + (title ? title : ""));
    rt.changed.notify_all();
    return id;
}

// Opens the figures that MCR_STANDIN_FIGURES asks for: one per delay in ms.
void OpenTestFigures() {
    const char* list = std::getenv("MCR_STANDIN_FIGURES");
    if (list == nullptr)
        return;
    const char* p = list;
    while (*p != '\0') {
        char* end = nullptr;
        long delay = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (delay >= 0 && delay <= 3600000) {
            OpenFigure("test figure", nullptr, nullptr, static_cast<int>(delay));
        }
        p = end;
        if (*p == ',')
            ++p;
    }
}

bool IsSeparator(char c);

// How much of a path's start is its root, which keeps its separator when the
// directory part is taken: "/" here, and on Windows also a drive's root "C:\"
// ("C:" alone would name the drive's current folder instead).
std::string::size_type RootLength(const std::string& path) {
#if defined(_WIN32)
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        IsSeparator(path[2]))
        return 3;
#endif
    (void)path;
    return 1;
}

std::string ProgramDirectory() {
#if defined(_WIN32)
    char buffer[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path = (n > 0 && n < MAX_PATH) ? std::string(buffer, n) : std::string();
    std::string::size_type slash = path.find_last_of("/\\");
#else
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    std::string::size_type slash = path.find_last_of('/');
#endif
    if (slash == std::string::npos)
        return ".";
    return path.substr(0, std::max(slash, RootLength(path)));
}

bool IsSeparator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// ---- MATLAB code, hosted by GNU Octave ----

std::string AbsolutePath(const std::string& path) {
#if defined(_WIN32)
    char buffer[MAX_PATH + 1];
    const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, buffer, nullptr);
    return (n > 0 && n < MAX_PATH) ? std::string(buffer, n) : path;
#else
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string absolute = resolved;
    std::free(resolved);
    return absolute;
#endif
}

// The session of the latest instance: its path (the record's MATLAB path
// entries that exist, the component's folder, the plug-ins built for Octave in
// octave/ beside the program's folder) and the call.
int RunMatlabMain(const char* functionName, int argc, const char** argv, std::string* reason) {
    mcr::OctaveLaunch launch;
    {
        Runtime& rt = State();
        std::lock_guard<std::mutex> lock(rt.mutex);
        mclInstanceData* instance = OutputInstance(rt);
        if (instance == nullptr) {
            *reason = "no component instance is running";
            return mcr::kOctaveUnavailable;
        }
        // Octave changes folders as the code runs: its path must be absolute.
        const std::string program = AbsolutePath(instance->componentPath);
        launch.codeFolder = program + "/" + instance->name + "_component";
        launch.path = mcr::ExistingPathFolders(program, instance->record->matlabPath,
                                               instance->record->matlabPathCount);
        launch.path.push_back(launch.codeFolder);
        launch.path.push_back(program + "/../octave");
    }
    if (!mcr::IsPlainName(functionName)) {
        *reason = "no MATLAB function name given";
        return mcr::kOctaveUnavailable;
    }
    launch.functionName = functionName;
    for (int k = 1; k < argc && argv != nullptr; ++k)
        launch.arguments.push_back(argv[k] != nullptr ? argv[k] : "");
    if (const char* driver = std::getenv("MCR_STANDIN_OCTAVE_DRIVER"))
        launch.driverScript = driver;
    Trace(std::string("MATLAB main ") + functionName + " called with " +
          std::to_string(launch.arguments.size()) + " arguments");
    const int result = mcr::RunOctaveMain(launch, reason);
    if (result == mcr::kOctaveUnavailable) {
        Trace(std::string("MATLAB main ") + functionName + " not run: " + *reason);
    } else {
        Trace(std::string("MATLAB main ") + functionName + " returned " + std::to_string(result));
    }
    return result;
}

void WaitForMatlabSessions() {
    mcr::WaitForOctaveSessions();
}

void EndMatlabSessions() {
    mcr::EndOctaveSessions();
}

}  // namespace

extern "C" {

bool mclInitializeApplication(const char** options, int count) {
    if (count < 0 || (count > 0 && options == nullptr))
        return false;
    for (int k = 0; k < count; ++k) {
        if (options[k] == nullptr)
            return false;
    }
    if (SettingOn("MCR_STANDIN_FAIL_START")) {
        Trace("application start refused");
        std::fprintf(stderr, "mclmcrrt74: the runtime did not start (MCR_STANDIN_FAIL_START)\n");
        return false;
    }
    Runtime& rt = State();
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        rt.started = true;
    }
    Trace("application started with " + std::to_string(count) + " options");
    return true;
}

int mclRunMain(mclMainFcnType mainFcn, int argc, const char** argv) {
    if (mainFcn == nullptr)
        return 1;
    Trace("run main");
    const int result = mainFcn(argc, argv);
    Trace("run main returned " + std::to_string(result));
    return result;
}

bool separatePathName(const char* path, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    buffer[0] = '\0';
    std::string text = path != nullptr ? path : "";
    std::string::size_type end = text.size();
    while (end > 0 && !IsSeparator(text[end - 1]))
        --end;  // drop the file name
    std::string directory;
    if (end == 0) {
        directory = ProgramDirectory();
    } else {
        while (end > RootLength(text) && IsSeparator(text[end - 1]))
            --end;  // drop separators, keep a root
        directory = text.substr(0, end);
    }
    if (directory.size() + 1 > size)
        return false;
    std::memcpy(buffer, directory.c_str(), directory.size() + 1);
    return true;
}

bool mclmcrInitialize(void) {
    Runtime& rt = State();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.started)
        return false;
    if (SettingOn("MCR_STANDIN_FAIL_RUNTIME")) {
        Trace("runtime initialisation refused");
        return false;
    }
    rt.instancesAllowed = true;
    Trace("runtime initialised");
    return true;
}

bool mclInitializeComponentInstance(HMCRINSTANCE* instance, const mclComponentRecord* record,
                                    int kind, int flags, int reserved,
                                    mclOutputHandlerFcn errorHandler,
                                    mclOutputHandlerFcn printHandler) {
    if (instance == nullptr)
        return false;
    Runtime& rt = State();
    bool ready = false;
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        ready = rt.instancesAllowed;
    }
    if (!ready) {
        Report(errorHandler, "mclmcrrt74: the runtime is not ready for component instances");
        return false;
    }
    if (SettingOn("MCR_STANDIN_FAIL_INSTANCE")) {
        Trace("instance creation refused");
        Report(errorHandler,
               "mclmcrrt74: the component instance cannot be created "
               "(MCR_STANDIN_FAIL_INSTANCE)");
        return false;
    }
    if (kind != MCL_STANDALONE_INSTANCE || flags != 0 || reserved != 0) {
        Report(errorHandler, "mclmcrrt74: unknown instance kind " + std::to_string(kind) + "/" +
                                 std::to_string(flags) + "/" + std::to_string(reserved));
        return false;
    }
    const std::string fault = mcr::CheckRecord(record);
    if (!fault.empty()) {
        Trace("instance refused: " + fault);
        Report(errorHandler, "mclmcrrt74: invalid component record: " + fault);
        return false;
    }
    const std::string name = record->componentName;
    const std::string path =
        std::string(record->componentPath) + "/" + name + "_component/" + name + LibraryExtension();
    std::string error;
    void* library = OpenLibrary(path, &error);
    if (library == nullptr) {
        Trace("component not loaded: " + path);
        Report(errorHandler,
               "mclmcrrt74: cannot load the component " + name + " from " + path + ": " + error);
        return false;
    }
    auto* created = new mclInstanceData;
    created->record = record;
    created->name = name;
    created->componentPath = record->componentPath;
    created->errorHandler = errorHandler;
    created->printHandler = printHandler;
    created->library = library;
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        rt.instances.push_back(created);
    }
    Trace("instance created: " + name + " from " + path);
    Trace("record: matlabPath " + std::to_string(record->matlabPathCount) + ", classPath " +
          std::to_string(record->classPathCount) + ", preferences " + record->preferencesDirectory);
    *instance = created;
    return true;
}

int mclMain(HMCRINSTANCE instance, int argc, const char** argv, const char* functionName,
            int nlhs) {
    Runtime& rt = State();
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (!IsLive(rt, instance))
            return 1;
    }
    if (!mcr::IsPlainName(functionName)) {
        Report(instance->errorHandler, "mclmcrrt74: no main function name given");
        return 1;
    }
    if (nlhs != 0) {
        Report(instance->errorHandler, std::string("mclmcrrt74: ") + functionName +
                                           " returns no results; " + std::to_string(nlhs) +
                                           " were asked for");
        return 1;
    }
    mclComponentMainFcn entry =
        FindMain(instance->library, std::string("mclComponentMain_") + functionName);
    if (entry == nullptr) {
        Report(instance->errorHandler, "mclmcrrt74: the component " + instance->name +
                                           " has no main function " + functionName);
        return 1;
    }
    OpenTestFigures();
    std::string line =
        std::string("main ") + functionName + " called with " + std::to_string(argc) + " arguments";
    Trace(line);
    int result = 1;
    try {
        result = entry(argc, argv);
    } catch (const std::exception& e) {
        Report(instance->errorHandler, std::string("Error in ") + functionName + ": " + e.what());
    } catch (...) {
        Report(instance->errorHandler, std::string("Error in ") + functionName);
    }
    Trace(std::string("main ") + functionName + " returned " + std::to_string(result));
    return result;
}

void mclWaitForFiguresToDie(HMCRINSTANCE instance) {
    Runtime& rt = State();
    Trace("wait for figures begins");
    {
        std::unique_lock<std::mutex> lock(rt.mutex);
        rt.changed.wait(lock, [&] {
            if (rt.closingNow > 0)
                return false;
            if (instance == nullptr)
                return rt.figures.empty();
            return std::none_of(rt.figures.begin(), rt.figures.end(),
                                [&](const auto& entry) { return entry.second.owner == instance; });
        });
    }
    WaitForMatlabSessions();
    Trace("wait for figures ends");
}

bool mclTerminateInstance(HMCRINSTANCE* instance) {
    if (instance == nullptr || *instance == nullptr)
        return false;
    mclInstanceData* ending = *instance;
    Runtime& rt = State();
    EndMatlabSessions();
    {
        std::unique_lock<std::mutex> lock(rt.mutex);
        if (!IsLive(rt, ending))
            return false;
        // A close function of this instance may be running on the timer thread.
        rt.changed.wait(lock, [&] { return rt.closingNow == 0; });
        DiscardFiguresLocked(rt, ending, false);
        rt.instances.erase(std::find(rt.instances.begin(), rt.instances.end(), ending));
    }
    Trace("instance terminated: " + ending->name);
    CloseLibrary(ending->library);
    delete ending;
    *instance = nullptr;
    return true;
}

bool mclTerminateApplication(void) {
    Runtime& rt = State();
    std::vector<mclInstanceData*> remaining;
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (!rt.started)
            return false;
        remaining = rt.instances;
    }
    for (mclInstanceData* instance : remaining)
        mclTerminateInstance(&instance);
    std::thread timer;
    {
        std::unique_lock<std::mutex> lock(rt.mutex);
        rt.changed.wait(lock, [&] { return rt.closingNow == 0; });
        DiscardFiguresLocked(rt, nullptr, true);
        rt.stopTimer = true;
        rt.changed.notify_all();
        timer = std::move(rt.timer);
    }
    if (timer.joinable() && timer.get_id() != std::this_thread::get_id()) {
        timer.join();
    } else if (timer.joinable()) {
        timer.detach();
    }
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        rt.stopTimer = false;
        rt.started = false;
        rt.instancesAllowed = false;
    }
    Trace("application terminated");
    return true;
}

int mclWriteOutput(const char* text) {
    return Emit(false, text);
}

int mclWriteError(const char* text) {
    return Emit(true, text);
}

const char* mclComponentPath(void) {
    Runtime& rt = State();
    std::lock_guard<std::mutex> lock(rt.mutex);
    mclInstanceData* instance = OutputInstance(rt);
    return instance == nullptr ? nullptr : instance->componentPath.c_str();
}

int mclOpenFigure(const char* title, mclFigureCloseFcn onClose, void* context) {
    return OpenFigure(title, onClose, context, -1);
}

bool mclCloseFigure(int figure) {
    Runtime& rt = State();
    std::unique_lock<std::mutex> lock(rt.mutex);
    if (rt.figures.find(figure) == rt.figures.end())
        return false;
    CloseLocked(rt, lock, figure, "by the component");
    return true;
}

bool mclCloseFigureAfter(int figure, int milliseconds) {
    Runtime& rt = State();
    std::lock_guard<std::mutex> lock(rt.mutex);
    auto it = rt.figures.find(figure);
    if (it == rt.figures.end() || milliseconds < 0)
        return false;
    it->second.hasDeadline = true;
    it->second.deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    if (!rt.timer.joinable())
        rt.timer = std::thread(TimerLoop);
    rt.changed.notify_all();
    return true;
}

int mclRunMatlabMain(const char* functionName, int argc, const char** argv, char* reason,
                     size_t reasonSize) {
    std::string why;
    const int result = RunMatlabMain(functionName, argc, argv, &why);
    if (reason != nullptr && reasonSize > 0) {
        const std::size_t length = std::min(why.size(), reasonSize - 1);
        std::memcpy(reason, why.data(), length);
        reason[length] = '\0';
    }
    return result == mcr::kOctaveUnavailable ? MCL_MATLAB_UNAVAILABLE : result;
}

int mclOpenFigureCount(void) {
    Runtime& rt = State();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return static_cast<int>(rt.figures.size());
}

}  // extern "C"
