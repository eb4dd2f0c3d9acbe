// The runtime's host for a component's MATLAB code.  A session is one Octave
// child process: the runtime hands it the path and the call through a short
// script given on its command line, reads its output and error output line by
// line into the instance's handlers, and follows what it reports on a control
// pipe (file descriptor 3 in the child):
//
//   unavailable TEXT   the code cannot run here (no Qt graphics toolkit)
//   result N           the main function has returned N
//   open H TITLE       figure H has opened
//   close H            figure H has closed
//
// Every figure the session reports open is a figure of the runtime until the
// session reports it closed or ends.
#include "octavehost.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "mclmcrrt.h"

namespace mcr {

namespace {

// stat follows symbolic links, so a link to a folder counts as one. A path that does not exist
// gives false.
bool IsFolder(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

}  // namespace

// Turns the record's path entries into folders below programFolder and keeps those that exist, in
// the record's order, which later becomes the search order in Octave. Entries that do not qualify
// are skipped without a message.
std::vector<std::string> ExistingPathFolders(const std::string& programFolder,
                                             const char* const* entries, int count) {
    static const std::string kToolboxRoot = "$TOOLBOXMATLABDIR";
    std::vector<std::string> folders;
    for (int k = 0; k < count && entries != nullptr; ++k) {
        if (entries[k] == nullptr || entries[k][0] == '\0')
            continue;
        std::string entry = entries[k];
        // Only relative entries are taken. The colon test leaves out drive paths such as C:\x.
        if (entry[0] == '/' || entry[0] == '\\' || entry.find(':') != std::string::npos)
            continue;
        // For example, $TOOLBOXMATLABDIR/general/ becomes toolbox/matlab/general/ and is then
        // looked up below the program's folder.
        if (entry.compare(0, kToolboxRoot.size(), kToolboxRoot) == 0)
            entry = "toolbox/matlab" + entry.substr(kToolboxRoot.size());
        // No entry may lead out of the program's folder.
        bool climbs = false;
        std::string::size_type start = 0;
        // Checks the entry part by part, with either slash as separator: a/../b gives a, .. and b
        // and is refused, while a name like ..x is an ordinary part. The <= lets the part after
        // the last separator be checked too.
        while (start <= entry.size()) {
            std::string::size_type end = entry.find_first_of("/\\", start);
            if (end == std::string::npos)
                end = entry.size();
            if (entry.compare(start, end - start, "..") == 0)
                climbs = true;
            start = end + 1;
        }
        if (climbs)
            continue;
        // Trailing separators are dropped, so demo/ is handed on as demo.
        while (!entry.empty() && (entry.back() == '/' || entry.back() == '\\'))
            entry.pop_back();
        const std::string folder = programFolder + "/" + entry;
        if (IsFolder(folder))
            folders.push_back(folder);
    }
    return folders;
}

#if defined(_WIN32)

// No session is ever started in this build, so the two functions below have nothing to wait for or
// end.
int RunOctaveMain(const OctaveLaunch&, std::string* reason) {
    *reason = "this build of the runtime cannot host GNU Octave on Windows";
    return kOctaveUnavailable;
}

void WaitForOctaveSessions() {}

void EndOctaveSessions() {}

#else

namespace {

// One Octave child, shared by the thread that runs RunOctaveMain and the session's reader thread.
// StartSession sets the process number and the pipe ends before the reader starts, so these need
// no lock; the reader closes the pipe ends.
struct Session {
    pid_t pid = -1;
    int out = -1, err = -1, ctl = -1;
    // Must be joined before the Session is destroyed, since destroying a joinable std::thread
    // terminates the program. WaitForOctaveSessions does this.
    std::thread reader;
    // Guarded by the sessions' mutex.
    bool resultKnown = false;
    // Has a meaning only once resultKnown is true.
    int result = 1;
    bool unavailable = false;
    std::string reason;
    // Set last, after the child has been reaped and its figures closed.
    bool ended = false;
    // The child's exit code, or 128 plus the signal number when a signal ended it; valid once
    // ended is true.
    int exitStatus = -1;
};

std::mutex sessionsMutex;
// Notified when a session has a result, reports that it is unavailable, or ends. All waiters share
// it, so each wait checks its own condition.
std::condition_variable sessionsChanged;
// Keeps each Session alive for its reader, which holds only a plain pointer, until the thread has
// been joined.
std::vector<std::shared_ptr<Session> > sessions;

// A text as an Octave expression that gives it byte for byte, whatever it holds.
std::string OctaveText(const std::string& text) {
    // For example, ab becomes char([97 98]). As the text appears only as numbers, quotes,
    // backslashes and newlines in it cannot end the expression early. The unsigned cast keeps
    // bytes above 127 from being written as negative numbers.
    if (text.empty())
        return "''";
    std::string expression = "char([";
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (k > 0)
            expression += ' ';
        expression += std::to_string(static_cast<unsigned char>(text[k]));
    }
    return expression + "])";
}

// The script that Octave runs: the path, the call, the figure reports.
std::string SessionScript(const OctaveLaunch& launch) {
    // Reports the figures that opened and closed since the last scan.
    const std::string scan =
        "mcl_now = findall(0, 'type', 'figure'); mcl_now = mcl_now(:);\n"
        "for mcl_h = setdiff(mcl_now, mcl_known)'\n"
        "  mcl_n = get(mcl_h, 'name');\n"
        "  if isempty(mcl_n), mcl_n = sprintf('Figure %g', mcl_h); end\n"
        "  mcl_n(mcl_n < 32) = ' ';\n"
        "  fprintf(mcl_ctl, 'open %.17g %s\\n', mcl_h, mcl_n);\n"
        "end\n"
        "for mcl_h = setdiff(mcl_known, mcl_now)'\n"
        "  fprintf(mcl_ctl, 'close %.17g\\n', mcl_h);\n"
        "end\n"
        "fflush(mcl_ctl); mcl_known = mcl_now;\n";
    std::string script =
        "mcl_ctl = fopen('/dev/fd/3', 'w');\n"
        "if mcl_ctl < 0, exit(70); end\n"
        "if ~any(strcmp(available_graphics_toolkits(), 'qt'))\n"
        "  fprintf(mcl_ctl, 'unavailable GNU Octave cannot show Qt figures on display %s\\n', "
        "getenv('DISPLAY'));\n"
        "  fclose(mcl_ctl); exit(0);\n"
        "end\n"
        "graphics_toolkit('qt');\n"
        // A session that ends on a signal or a crash leaves no workspace file.
        "crash_dumps_octave_core(false); sighup_dumps_octave_core(false);\n"
        "sigquit_dumps_octave_core(false); sigterm_dumps_octave_core(false);\n";
    if (!launch.path.empty()) {
        script += "addpath(";
        for (const std::string& folder : launch.path)
            script += OctaveText(folder) + ", ";
        script += "'-begin');\n";
    }
    script += "mcl_name = " + OctaveText(launch.functionName) + ";\n";
    script += "mcl_args = {";
    for (std::size_t k = 0; k < launch.arguments.size(); ++k)
        script += (k > 0 ? ", " : "") + OctaveText(launch.arguments[k]);
    script += "};\n";
    script +=
        "mcl_result = 0;\n"
        // The folder the program was started in, for the code to offer; Octave
        // itself stays in the component's folder (it looks in the current
        // folder for code first, and a user's folder may hold anything).
        "setappdata(0, 'McrStartFolder', " +
        OctaveText(launch.startFolder) +
        ");\n"
        "try\n"
        "  if nargout(mcl_name) > 0\n"
        "    mcl_value = feval(mcl_name, mcl_args{:});\n"
        "    if (isnumeric(mcl_value) || islogical(mcl_value)) && isscalar(mcl_value) "
        "&& isreal(mcl_value) && isfinite(mcl_value)\n"
        "      mcl_result = round(double(mcl_value));\n"
        "    else\n"
        "      fprintf(2, '%s returned no number\\n', mcl_name); mcl_result = 1;\n"
        "    end\n"
        "  else\n"
        "    feval(mcl_name, mcl_args{:});\n"
        "  end\n"
        "catch mcl_err\n"
        "  fprintf(2, 'Error in %s: %s\\n', mcl_name, mcl_err.message);\n"
        "  mcl_result = 1;\n"
        "end\n"
        "mcl_known = zeros(0, 1);\n";
    script += scan;
    script +=
        "fprintf(mcl_ctl, 'result %d\\n', mcl_result); fflush(mcl_ctl);\n"
        "if mcl_result ~= 0, fclose(mcl_ctl); exit(1); end\n";
    if (!launch.driverScript.empty()) {
        // source, not run: run would change to the script's folder.
        script += "try\n  source(" + OctaveText(launch.driverScript) +
                  ");\n"
                  "catch mcl_err\n"
                  "  fprintf(2, 'Error in the driver script: %s\\n', mcl_err.message);\n"
                  "end\n";
    }
    script += "while true\n" + scan +
              "  if isempty(mcl_known), break; end\n"
              "  pause(0.1);\n"
              "end\n"
              "fclose(mcl_ctl);\n"
              "exit(0);\n";
    return script;
}

// The octave program on PATH; only absolute folders are searched.
std::string FindOctave() {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return "";
    std::string list = path;
    std::string::size_type start = 0;
    while (start <= list.size()) {
        std::string::size_type end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = list.substr(start, end - start);
        // An empty PATH entry, which a shell takes as the current folder, is skipped along with
        // the relative ones.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/octave";
            struct stat info;
            // The first regular file that this process may execute wins; a folder named octave
            // does not count.
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return "";
}

bool IsFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Splits complete lines off buffer and hands each to emit.
template <typename Emit>
void TakeLines(std::string* buffer, Emit emit) {
    // Lines are passed on with their newline, and an unfinished rest stays in the buffer for the
    // next chunk: from a\nbc the line a\n is emitted and bc remains.
    std::string::size_type newline;
    while ((newline = buffer->find('\n')) != std::string::npos) {
        emit(buffer->substr(0, newline + 1));
        buffer->erase(0, newline + 1);
    }
}

// Translates the control lines into runtime figures and session state. It lives in ReadSession and
// is used by that thread alone, so its map needs no lock; the Session fields it sets do.
class FigureTable {
  public:
    // Takes one control line without its newline. A line that starts with none of the four words
    // is ignored.
    void Control(Session& session, const std::string& line) {
        if (line.compare(0, 5, "open ") == 0) {
            const std::string rest = line.substr(5);
            const std::string::size_type space = rest.find(' ');
            // Only the first space separates, so a title may contain spaces: open 1 Figure 1 gives
            // the handle 1 and the title Figure 1. Without a space the whole rest is the handle
            // and the title is empty.
            const std::string handle = rest.substr(0, space);
            const std::string title = space == std::string::npos ? "" : rest.substr(space + 1);
            // A handle reported twice keeps its first runtime figure; a second one would never be
            // closed.
            if (figures_.count(handle) == 0)
                figures_[handle] = mclOpenFigure(title.c_str(), nullptr, nullptr);
        } else if (line.compare(0, 6, "close ") == 0) {
            auto it = figures_.find(line.substr(6));
            if (it != figures_.end()) {
                mclCloseFigure(it->second);
                figures_.erase(it);
            }
        } else if (line.compare(0, 7, "result ") == 0) {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            session.result = std::atoi(line.c_str() + 7);
            session.resultKnown = true;
            sessionsChanged.notify_all();
        } else if (line.compare(0, 12, "unavailable ") == 0) {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            session.reason = line.substr(12);
            session.unavailable = true;
            sessionsChanged.notify_all();
        }
    }
    // The session has ended: its figures with it.
    void CloseAll() {
        for (const auto& entry : figures_)
            mclCloseFigure(entry.second);
        figures_.clear();
    }

  private:
    // The key is the handle's text as received. The script prints it with the same format in open
    // and close lines, so the two match without being converted to a number.
    std::map<std::string, int> figures_;  // Octave's handle -> the runtime's number
};

// Body of the session's reader thread. It serves the three pipes until all are at their end, then
// reaps the child, closes its figures and only then marks the session as ended.
void ReadSession(Session* session) {
    std::string outLine, errLine, ctlLine;
    FigureTable figures;
    struct pollfd fds[3] = {
        {session->out, POLLIN, 0}, {session->err, POLLIN, 0}, {session->ctl, POLLIN, 0}};
    int open = 3;
    char chunk[4096];
    while (open > 0) {
        // Waits without a time limit; a failed poll, for instance one interrupted by a signal, is
        // simply repeated.
        if (poll(fds, 3, -1) < 0)
            continue;
        for (int k = 0; k < 3; ++k) {
            // poll ignores negative descriptors, so a finished pipe can stay in the array. A
            // hang-up also sets revents, and the read below then finds the end of the pipe.
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            const ssize_t n = read(fds[k].fd, chunk, sizeof chunk);
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
                continue;
            }
            if (k == 0) {
                outLine.append(chunk, static_cast<std::size_t>(n));
                TakeLines(&outLine, [](const std::string& line) { mclWriteOutput(line.c_str()); });
            } else if (k == 1) {
                errLine.append(chunk, static_cast<std::size_t>(n));
                TakeLines(&errLine, [](const std::string& line) { mclWriteError(line.c_str()); });
            } else {
                ctlLine.append(chunk, static_cast<std::size_t>(n));
                // Control lines lose their newline here, while output lines keep theirs for the
                // handlers.
                TakeLines(&ctlLine, [&](const std::string& line) {
                    figures.Control(*session, line.substr(0, line.size() - 1));
                });
            }
        }
    }
    // Output that ended without a newline is still delivered. An unfinished control line is
    // dropped.
    if (!outLine.empty())
        mclWriteOutput(outLine.c_str());
    if (!errLine.empty())
        mclWriteError(errLine.c_str());
    int status = 0;
    while (waitpid(session->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Done before ended is set, so a thread that wakes on ended finds the figures already closed.
    // The sessions' mutex is not held while the runtime is called.
    figures.CloseAll();
    std::lock_guard<std::mutex> lock(sessionsMutex);
    // For example, a child ended by SIGTERM (15) gives 143.
    session->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    session->ended = true;
    sessionsChanged.notify_all();
}

// Ends still at -1 are skipped, so this also works when only some of the pipes were made.
void CloseBoth(int fds[2]) {
    if (fds[0] >= 0)
        close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
}

// Starts octave with the script; the child's output, error output and control
// pipe are read by the session's reader.  False, with the reason, on failure.
bool StartSession(const std::string& octave, const std::string& script,
                  const std::string& folder, Session* session, std::string* reason) {
    int out[2] = {-1, -1}, err[2] = {-1, -1}, ctl[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(ctl, O_CLOEXEC) != 0) {
        CloseBoth(out);
        CloseBoth(err);
        CloseBoth(ctl);
        *reason = std::string("cannot make pipes for GNU Octave: ") + std::strerror(errno);
        return false;
    }
    const char* argv[] = {octave.c_str(), "--no-gui", "--norc",       "--quiet",
                          "--no-history", "--eval",   script.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
#if defined(__linux__)
        // Octave ends with the program that started it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
        // Octave looks for code in its current folder before anything else:
        // it starts in the component's folder and stays there, never in the
        // folder the program was started in.
        const int input = open("/dev/null", O_RDONLY);
        if (chdir(folder.c_str()) != 0 || input < 0 || dup2(input, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
            dup2(ctl[1], 3) < 0)
            _exit(127);
#if defined(SYS_close_range)
        syscall(SYS_close_range, 4U, ~0U, 0U);
#endif
        execv(octave.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(ctl[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        close(ctl[0]);
        *reason = std::string("cannot start GNU Octave: ") + std::strerror(errno);
        return false;
    }
    session->pid = pid;
    session->out = out[0];
    session->err = err[0];
    session->ctl = ctl[0];
    return true;
}

}  // namespace

int RunOctaveMain(const OctaveLaunch& launch, std::string* reason) {
    if (!IsFile(launch.codeFolder + "/" + launch.functionName + ".m")) {
        *reason = "the component has no MATLAB code " + launch.functionName + ".m";
        return kOctaveUnavailable;
    }
    const std::string octave = FindOctave();
    if (octave.empty()) {
        *reason = "GNU Octave was not found (no octave on PATH)";
        return kOctaveUnavailable;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        *reason = "there is no display (DISPLAY is not set)";
        return kOctaveUnavailable;
    }
    auto session = std::make_shared<Session>();
    if (!StartSession(octave, SessionScript(launch), launch.codeFolder, session.get(), reason))
        return kOctaveUnavailable;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        sessions.push_back(session);
    }
    session->reader = std::thread(ReadSession, session.get());

    std::unique_lock<std::mutex> lock(sessionsMutex);
    sessionsChanged.wait(
        lock, [&] { return session->resultKnown || session->unavailable || session->ended; });
    if (session->unavailable) {
        *reason = session->reason;
        return kOctaveUnavailable;
    }
    if (session->resultKnown)
        return session->result;
    // Ended before the function returned.
    if (session->exitStatus == 127) {
        *reason = "GNU Octave could not be started (" + octave + ")";
        return kOctaveUnavailable;
    }
    const int status = session->exitStatus;
    lock.unlock();
    mclWriteError(("mclmcrrt74: GNU Octave ended before " + launch.functionName +
                   " returned (exit status " + std::to_string(status) + ")\n")
                      .c_str());
    return 1;
}

void WaitForOctaveSessions() {
    std::vector<std::shared_ptr<Session> > ending;
    {
        std::unique_lock<std::mutex> lock(sessionsMutex);
        sessionsChanged.wait(lock, [] {
            for (const auto& session : sessions) {
                if (!session->ended)
                    return false;
            }
            return true;
        });
        // The list is taken over in one step under the lock, so two callers cannot join the same
        // thread. The joins then run without the lock.
        ending.swap(sessions);
    }
    for (const auto& session : ending) {
        if (session->reader.joinable())
            session->reader.join();
    }
}

// Asks the running sessions to end with SIGTERM, gives them up to 5 seconds, and then uses
// SIGKILL. With no session running the first wait succeeds at once.
void EndOctaveSessions() {
    std::unique_lock<std::mutex> lock(sessionsMutex);
    const auto allEnded = [] {
        for (const auto& session : sessions) {
            if (!session->ended)
                return false;
        }
        return true;
    };
    for (int signal : {SIGTERM, SIGKILL}) {
        for (const auto& session : sessions) {
            if (!session->ended && session->pid > 0)
                kill(session->pid, signal);
        }
        // wait_for releases the mutex while it waits, which the readers need to mark their
        // sessions as ended.
        if (sessionsChanged.wait_for(lock, std::chrono::seconds(5), allEnded))
            break;
    }
    // WaitForOctaveSessions locks the same mutex, which is not recursive, so it must be free
    // before the call.
    lock.unlock();
    WaitForOctaveSessions();
}

#endif

}  // namespace mcr
