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
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "codelibrary.h"
#include "mclmcrrt.h"
#include "octavehost.h"
#include "programfolder.h"
#include "recordcheck.h"

// Takes a program through application start, runtime initialisation, instance creation, the main
// call, the wait for figures and termination, in that order: an instance is refused until
// mclmcrInitialize has succeeded, and that needs mclInitializeApplication first. The lists of
// instances and figures sit in one Runtime object guarded by its mutex, and its condition variable
// wakes the timer thread and the waiting callers when figures change. Component mains, MATLAB
// sessions and close functions run with that mutex released, since they may call back in here.
// Output goes to the handlers of the newest live instance, or to the standard streams, under a
// mutex of its own.
struct mclInstanceData {
    const mclComponentRecord* record = nullptr;
    std::string name;
    std::string componentPath;
    std::string programFolder;  // the real one, where the component was loaded from
    mclOutputHandlerFcn errorHandler = nullptr;
    mclOutputHandlerFcn printHandler = nullptr;
    void* library = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

// ---- Test settings (MCR_STANDIN_*) ----

// True in a process that runs with rights its user does not have (set-user-ID
// or set-group-ID, file capabilities): its environment is the caller's, so no
// test setting is taken from it.
bool RaisedPrivileges() {
#if defined(_WIN32)
    return false;
#else
    // AT_SECURE is set by the kernel when the program starts and also covers file capabilities,
    // which leave the user and group IDs equal and would be missed by comparing those alone.
    return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
#endif
}

// The value of a test setting, or null when it is unset or the process runs
// with raised privileges.
const char* StandinSetting(const char* name) {
    if (RaisedPrivileges())
        return nullptr;
    return std::getenv(name);
}

bool SettingOn(const char* name) {
    const char* value = StandinSetting(name);
    // Only the exact text "1" switches a setting on; "true", "10" and an empty value all count as
    // off.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// ---- Event trace (MCR_STANDIN_TRACE) ----

std::mutex traceMutex;

// The event as one line: control characters and the backslash written as
// escapes, so that no text that reaches an event (folder names, titles) can
// end its line or forge another.
std::string TraceLine(const std::string& event) {
    std::string line;
    // The bytes are taken as unsigned: where char is signed, bytes from 0x80 up would be negative,
    // pass the test for being below 0x20 and turn every UTF-8 title into escapes.
    for (unsigned char c : event) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            // An escape takes four characters and the terminator, so 8 is enough: a newline inside
            // an event becomes the text \x0a.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            line += escape;
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '\n';
    return line;
}

// Appends line to the trace file: never through a symbolic link, only to a
// regular file of the running user, created readable by its owner only.
// Anything else is not traced, and said so once on the error stream.
void AppendTrace(const char* path, const std::string& line) {
    // A plain static is enough here because Trace, the caller, holds traceMutex for the whole
    // call.
    static bool refused = false;
    std::string why;
#if defined(_WIN32)
    std::wstring wide;
    if (!programfolder::ToWide(path, &wide)) {
        why = "the path cannot be represented";
    } else {
        // Opening the reparse point itself, not its target, lets the attribute test below see a
        // link. FILE_APPEND_DATA makes each write land at the end of the file, and the sharing
        // flags let other processes read or append at the same time.
        HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            why = "cannot open it (error " + std::to_string(GetLastError()) + ")";
        } else {
            BY_HANDLE_FILE_INFORMATION info;
            if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
                (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
                why = "not a regular file";
            } else {
                DWORD written = 0;
                WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            }
            CloseHandle(file);
        }
    }
#else
    // O_NOFOLLOW makes a link as the last path element fail with ELOOP. O_NONBLOCK keeps a FIFO
    // without a reader from hanging the program in open, and O_CLOEXEC keeps the descriptor out of
    // child processes such as Octave.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                  O_NOCTTY,
                        0600);
    if (fd < 0) {
        why = errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno);
    } else {
        struct stat info;
        // The checks look at the open descriptor and not at the path, so the file examined is the
        // same one that is written to, even if the path is changed meanwhile.
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            why = "not a regular file";
        } else if (info.st_uid != geteuid()) {
            why = "not owned by the running user";
        } else if (info.st_mode & (S_IRWXG | S_IRWXO)) {
            // The mode 0600 applies only when open creates the file, so an existing trace file
            // with mode 0644, for example, ends up here and gets no line.
            why = "open to other users";
        } else {
            // The whole line goes out in one append. A failed or short write is ignored, so
            // tracing does not change what the program does.
            const ssize_t written = write(fd, line.data(), line.size());
            (void)written;
        }
        close(fd);
    }
#endif
    if (!why.empty() && !refused) {
        refused = true;
        std::fprintf(stderr, "mclmcrrt74: not tracing to MCR_STANDIN_TRACE: %s\n", why.c_str());
    }
}

// Several callers hold the runtime's mutex when they trace, so the lock order is that mutex first,
// then traceMutex. Nothing done under traceMutex may take the runtime's mutex.
void Trace(const std::string& event) {
    const char* path = StandinSetting("MCR_STANDIN_TRACE");
    if (path == nullptr || *path == '\0')
        return;
    std::lock_guard<std::mutex> lock(traceMutex);
    AppendTrace(path, TraceLine(event));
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

// The symbol's type is not checked by the cast: a component must export its main with the
// signature of mclComponentMainFcn. mclMain treats null as a missing main function.
mclComponentMainFcn FindMain(void* library, const std::string& symbol) {
    return reinterpret_cast<mclComponentMainFcn>(codelibrary::Find(library, symbol.c_str()));
}

// ---- Runtime state ----

struct Figure {
    // Null for a figure opened while no instance was live.
    mclInstanceData* owner = nullptr;
    mclFigureCloseFcn onClose = nullptr;
    void* context = nullptr;
    // The deadline below has a meaning only while this is true; without it the figure stays open
    // until it is closed or discarded.
    bool hasDeadline = false;
    Clock::time_point deadline;
};

struct Runtime {
    std::mutex mutex;
    std::condition_variable changed;  // figures closed or scheduled, shutdown
    bool started = false;
    bool instancesAllowed = false;
    // In order of creation, so the last entry is the newest; OutputInstance relies on this.
    std::vector<mclInstanceData*> instances;
    std::map<int, Figure> figures;
    // Starts at 1 because 0 is taken: OpenFigure returns it for failure, and TimerLoop uses it for
    // "no figure has a deadline".
    int nextFigure = 1;
    // A figure leaves the map before its close function runs, so an empty map alone does not mean
    // that the work is done. Waiters must also see this at 0.
    int closingNow = 0;  // close functions running outside the lock
    // Started by the first figure that gets a deadline, so a program without timed figures has no
    // such thread.
    std::thread timer;
    bool stopTimer = false;
};

// Never destroyed: the timer thread may still run while the process exits.
Runtime& State() {
    // Destroying a Runtime whose timer thread is still joinable would call std::terminate.
    static Runtime* runtime = new Runtime;
    return *runtime;
}

std::mutex outputMutex;

// The instance whose handlers receive component output: the latest live one.
mclInstanceData* OutputInstance(Runtime& rt) {
    return rt.instances.empty() ? nullptr : rt.instances.back();
}

// The handler is copied under the runtime's mutex and called after its release. outputMutex stays
// held during the call so that texts from several threads do not mix, which means a handler must
// not write through mclWriteOutput or mclWriteError itself.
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
    // Without a handler the result is the number of bytes written; with one it is whatever the
    // handler returned.
    return static_cast<int>(std::fwrite(text, 1, length, stream));
}

// The handler is passed in, not looked up, because the errors of instance creation arise before
// there is an instance to look it up from.
void Report(mclOutputHandlerFcn handler, const std::string& message) {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (handler != nullptr) {
        handler(message.c_str());
    } else {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

// Compares pointer values without following them, so a handle whose instance was already deleted
// can be tested here.
bool IsLive(Runtime& rt, mclInstanceData* instance) {
    return std::find(rt.instances.begin(), rt.instances.end(), instance) != rt.instances.end();
}

// Takes figure out of the open ones and runs its close function outside the lock.
void CloseLocked(Runtime& rt, std::unique_lock<std::mutex>& lock, int figure, const char* why) {
    // The caller holds the lock and has made sure that figure is in the map, as the iterator is
    // used unchecked. On return the lock is held again, but the map may have changed in between,
    // so iterators and earlier findings must not be reused.
    auto it = rt.figures.find(figure);
    Figure closed = it->second;
    rt.figures.erase(it);
    // Raised before the lock is released, so no waiter can find the figure gone and the count at 0
    // while the close function has yet to run.
    ++rt.closingNow;
    lock.unlock();
    Trace("figure " + std::to_string(figure) + " closed (" + why + ")");
    if (closed.onClose != nullptr)
        closed.onClose(figure, closed.context);
    lock.lock();
    --rt.closingNow;
    rt.changed.notify_all();
}

// Each round picks the earliest deadline afresh, then closes that figure or sleeps. With deadlines
// in 500 ms and 200 ms it sleeps for 200, closes that figure, then looks again and sleeps for the
// rest of the 500.
void TimerLoop() {
    Runtime& rt = State();
    std::unique_lock<std::mutex> lock(rt.mutex);
    while (!rt.stopTimer) {
        int due = 0;
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [id, figure] : rt.figures) {
            // The strict comparison and the map's ascending order let the lower figure number go
            // first when two deadlines are equal.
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
            // May return before next when the state changes; the loop then chooses again, so a
            // figure closed or rescheduled meanwhile is handled by its current state.
            rt.changed.wait_until(lock, next);
        }
    }
}

// Drops the figures of owner (all figures for null) without their close functions.
void DiscardFiguresLocked(Runtime& rt, mclInstanceData* owner, bool all) {
    for (auto it = rt.figures.begin(); it != rt.figures.end();) {
        // The separate flag is needed because null is also a possible owner: null without it would
        // match only figures opened while no instance was live.
        if (all || it->second.owner == owner) {
            Trace("figure " + std::to_string(it->first) + " discarded");
            it = rt.figures.erase(it);
        } else {
            ++it;
        }
    }
    rt.changed.notify_all();
}

// A negative closeAfterMs means no deadline, while 0 lets the timer thread close the figure as
// soon as it gets the lock. The result is 0 when the application is not started.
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
        // The new thread first waits for the mutex held here, so by the time it looks at the
        // figures this one is in the map.
        if (!rt.timer.joinable())
            rt.timer = std::thread(TimerLoop);
    }
    rt.figures[id] = figure;
    // Traced while the lock is still held, so the "opened" line comes before any "closed" line of
    // the same figure.
    Trace("figure " + std::to_string(id) + " opened: " + (title ? title : ""));
    rt.changed.notify_all();
    return id;
}

// Opens the figures that MCR_STANDIN_FIGURES asks for: one per delay in ms.
void OpenTestFigures() {
    const char* list = StandinSetting("MCR_STANDIN_FIGURES");
    if (list == nullptr)
        return;
    const char* p = list;
    while (*p != '\0') {
        char* end = nullptr;
        // "500,1500" opens two figures. Reading stops at the first text that is no number, so
        // "500;1500" opens one: after 500 the semicolon is not skipped and the next call makes no
        // progress.
        long delay = std::strtol(p, &end, 10);
        if (end == p)
            break;
        // A delay below 0 or above one hour is skipped and the list goes on. The limit also keeps
        // the cast to int within range.
        if (delay >= 0 && delay <= 3600000) {
            OpenFigure("test figure", nullptr, nullptr, static_cast<int>(delay));
        }
        p = end;
        if (*p == ',')
            ++p;
    }
}

using programfolder::IsSeparator;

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

// The running program's real folder (see programfolder.h): empty when it
// cannot be known, and then nothing is loaded.
std::string ProgramDirectory(std::string* why = nullptr) {
    return programfolder::RealProgramFolder(why);
}

// Where the component named name lies: in <name>_component/ of the folder that
// holds the running program's file, wherever the command line says the program
// is.  Empty, with the reason, when that folder cannot be known.
std::string ComponentLibraryPath(const std::string& name, std::string* why) {
    const std::string folder = ProgramDirectory(why);
    if (folder.empty())
        return std::string();
    // A component named calc on Linux gives calc_component/calc.so below the program's folder.
    return programfolder::Join(programfolder::Join(folder, name + "_component"),
                               name + LibraryExtension());
}

// ---- MATLAB code, hosted by GNU Octave ----

// The session of the latest instance: its path (the record's MATLAB path
// entries that exist, the component's folder, the plug-ins built for Octave in
// octave/ beside the program's folder) and the call.
int RunMatlabMain(const char* functionName, int argc, const char** argv, std::string* reason) {
    mcr::OctaveLaunch launch;
    {
        Runtime& rt = State();
        // The lock keeps the instance from being deleted while its fields and record are read. It
        // is released before the session starts, since opening a figure takes the same mutex.
        std::lock_guard<std::mutex> lock(rt.mutex);
        mclInstanceData* instance = OutputInstance(rt);
        if (instance == nullptr) {
            *reason = "no component instance is running";
            return mcr::kOctaveUnavailable;
        }
        // The MATLAB code is loaded from beside the program's real file, as the
        // component's library is: never from where argv[0] points.  Octave
        // changes folders as the code runs: the path is absolute.
        const std::string program = instance->programFolder;
        launch.codeFolder = program + "/" + instance->name + "_component";
        launch.path = mcr::ExistingPathFolders(program, instance->record->matlabPath,
                                               instance->record->matlabPathCount);
        // The order matters, as Octave gets the folders in sequence: the record's entries, then
        // the component's folder, then the plug-ins.
        launch.path.push_back(launch.codeFolder);
        launch.path.push_back(program + "/../octave");
    }
    if (!mcr::IsPlainName(functionName)) {
        *reason = "no MATLAB function name given";
        return mcr::kOctaveUnavailable;
    }
    launch.functionName = functionName;
    std::error_code noFolder;
    // With the error code, a current folder that cannot be read gives an empty text instead of an
    // exception.
    launch.startFolder = std::filesystem::current_path(noFolder).string();
    // Starts at 1 to leave out the program name. A null argument becomes an empty text so that the
    // later ones keep their positions.
    for (int k = 1; k < argc && argv != nullptr; ++k)
        launch.arguments.push_back(argv[k] != nullptr ? argv[k] : "");
    if (const char* driver = StandinSetting("MCR_STANDIN_OCTAVE_DRIVER"))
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

// The options must be non-null texts, but apart from their number in the trace they have no
// effect.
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

// "/opt/app/run" gives "/opt/app", "/run" gives "/", and a bare "run" gives the program's real
// folder. On a failure after the first check the buffer holds an empty string.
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
        directory = ProgramDirectory();  // empty when it cannot be known
        if (directory.empty())
            return false;
    } else {
        while (end > RootLength(text) && IsSeparator(text[end - 1]))
            --end;  // drop separators, keep a root
        directory = text.substr(0, end);
    }
    // The terminator counts too: "/opt/app" has 8 characters and needs a size of 9. A path that
    // does not fit is refused, not cut.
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

// The checks run from cheap to costly, and the library is opened only after the record has passed.
// *instance is written on success alone, so after a failure the caller's handle is as it was.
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
        // Copied out so that Report, which may run the caller's handler, is called without the
        // mutex.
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
    // Must come before any field of the record is used: the component's name becomes part of the
    // path of the library to load.
    const std::string fault = mcr::CheckRecord(record);
    if (!fault.empty()) {
        Trace("instance refused: " + fault);
        Report(errorHandler, "mclmcrrt74: invalid component record: " + fault);
        return false;
    }
    const std::string name = record->componentName;
    std::string why;
    const std::string path = ComponentLibraryPath(name, &why);
    if (path.empty()) {
        Trace("component not loaded: the program's folder is unknown");
        Report(errorHandler, "mclmcrrt74: cannot load the component " + name +
                                 ": the folder of the running program cannot be found (" + why +
                                 ")");
        return false;
    }
    std::string error;
    void* library = codelibrary::Open(path, &error);
    if (library == nullptr) {
        Trace("component not loaded: " + path);
        Report(errorHandler,
               "mclmcrrt74: cannot load the component " + name + " from " + path + ": " + error);
        return false;
    }
    auto* created = new mclInstanceData;
    // The pointer is kept, not a copy of the record, so the record must outlive the instance;
    // RunMatlabMain reads its MATLAB path later.
    created->record = record;
    created->name = name;
    created->componentPath = record->componentPath;
    created->programFolder = ProgramDirectory();
    created->errorHandler = errorHandler;
    created->printHandler = printHandler;
    created->library = library;
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        // From here on this instance receives the output and owns newly opened figures, so it is
        // filled in completely beforehand.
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
        // Tested before anything is read through the handle. An unknown handle gives 1 without a
        // message, because its error handler cannot be read.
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
    // The name was checked above because it becomes part of a symbol: solve is looked up as
    // mclComponentMain_solve.
    mclComponentMainFcn entry =
        FindMain(instance->library, std::string("mclComponentMain_") + functionName);
    if (entry == nullptr) {
        Report(instance->errorHandler, "mclmcrrt74: the component " + instance->name +
                                           " has no main function " + functionName);
        return 1;
    }
    // Opened after all the checks, so a refused call leaves no test figures behind.
    OpenTestFigures();
    std::string line =
        std::string("main ") + functionName + " called with " + std::to_string(argc) + " arguments";
    Trace(line);
    // Stays 1 when the main function throws. Both catch blocks are needed to keep exceptions from
    // leaving this C function.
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
            // Counts the running close functions of all instances, so the wait can last a little
            // longer than the given instance needs, but does not end too early.
            if (rt.closingNow > 0)
                return false;
            if (instance == nullptr)
                return rt.figures.empty();
            return std::none_of(rt.figures.begin(), rt.figures.end(),
                                [&](const auto& entry) { return entry.second.owner == instance; });
        });
    }
    // Done after the mutex is released, so that sessions can still open and close figures. It
    // waits for all sessions, whichever instance was given.
    WaitForMatlabSessions();
    Trace("wait for figures ends");
}

bool mclTerminateInstance(HMCRINSTANCE* instance) {
    if (instance == nullptr || *instance == nullptr)
        return false;
    mclInstanceData* ending = *instance;
    Runtime& rt = State();
    // Comes before the lock, since ending sessions may need the mutex for their figures. It ends
    // every session, not just those of this instance.
    EndMatlabSessions();
    {
        std::unique_lock<std::mutex> lock(rt.mutex);
        if (!IsLive(rt, ending))
            return false;
        // A close function of this instance may be running on the timer thread.
        rt.changed.wait(lock, [&] { return rt.closingNow == 0; });
        // The wait above and this step ensure that no close function of this instance is running
        // or still to come when its library is closed below.
        DiscardFiguresLocked(rt, ending, false);
        rt.instances.erase(std::find(rt.instances.begin(), rt.instances.end(), ending));
    }
    Trace("instance terminated: " + ending->name);
    // Follows the removal from the list, so new calls no longer find the instance; the delete
    // comes last because the library handle is stored in it.
    codelibrary::Close(ending->library);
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
        // A copy, because mclTerminateInstance takes each instance out of the original list while
        // the loop runs.
        remaining = rt.instances;
    }
    // Clears only the loop's own pointer; handles kept by the caller keep their old value and must
    // not be used again.
    for (mclInstanceData* instance : remaining)
        mclTerminateInstance(&instance);
    std::thread timer;
    {
        std::unique_lock<std::mutex> lock(rt.mutex);
        rt.changed.wait(lock, [&] { return rt.closingNow == 0; });
        // Catches the figures that belong to no instance, which the loop above left open.
        DiscardFiguresLocked(rt, nullptr, true);
        rt.stopTimer = true;
        rt.changed.notify_all();
        // Moved out so that the join happens without the mutex: TimerLoop needs it to wake up and
        // see stopTimer, and would otherwise block the join for good.
        timer = std::move(rt.timer);
    }
    // A thread cannot join itself, hence the comparison of the thread IDs.
    if (timer.joinable() && timer.get_id() != std::this_thread::get_id()) {
        timer.join();
    } else if (timer.joinable()) {
        timer.detach();
    }
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        // Reset so that the application can be started again with a new timer thread. The figure
        // numbers go on counting and are not reused.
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

const char* mclProgramFolder(void) {
    // Worked out at the first call and kept until the process ends, so the returned pointer stays
    // valid. A failure is remembered too: later calls also return null.
    static const std::string* folder = new std::string(ProgramDirectory());
    return folder->empty() ? nullptr : folder->c_str();
}

const char* mclComponentPath(void) {
    Runtime& rt = State();
    std::lock_guard<std::mutex> lock(rt.mutex);
    mclInstanceData* instance = OutputInstance(rt);
    // The text belongs to the instance, so the pointer is valid only until that instance is
    // terminated.
    return instance == nullptr ? nullptr : instance->componentPath.c_str();
}

int mclOpenFigure(const char* title, mclFigureCloseFcn onClose, void* context) {
    return OpenFigure(title, onClose, context, -1);
}

bool mclCloseFigure(int figure) {
    Runtime& rt = State();
    std::unique_lock<std::mutex> lock(rt.mutex);
    // Looked up under the same lock that CloseLocked takes over, so the timer thread cannot close
    // the figure in between. The close function runs on the calling thread and has finished when
    // this returns.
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
    // Counts from now and replaces any earlier deadline, so a second call can shorten or lengthen
    // the time left.
    it->second.deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    if (!rt.timer.joinable())
        rt.timer = std::thread(TimerLoop);
    // Needed when the timer thread sleeps without a limit or until a later deadline; it would
    // otherwise notice the new one too late.
    rt.changed.notify_all();
    return true;
}

int mclRunMatlabMain(const char* functionName, int argc, const char** argv, char* reason,
                     size_t reasonSize) {
    std::string why;
    const int result = RunMatlabMain(functionName, argc, argv, &why);
    if (reason != nullptr && reasonSize > 0) {
        // Cut to fit with its terminator: a reasonSize of 8 keeps the first 7 bytes.
        const std::size_t length = std::min(why.size(), reasonSize - 1);
        std::memcpy(reason, why.data(), length);
        reason[length] = '\0';
    }
    return result == mcr::kOctaveUnavailable ? MCL_MATLAB_UNAVAILABLE : result;
}

int mclOpenFigureCount(void) {
    Runtime& rt = State();
    std::lock_guard<std::mutex> lock(rt.mutex);
    // A figure whose close function is still running has already left the map and is not counted.
    return static_cast<int>(rt.figures.size());
}

}  // extern "C"
