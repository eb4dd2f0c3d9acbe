#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>

#include <cctype>
#include <thread>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testsupport {

std::string MexDir() {
    return CALIB_MEX_DIR;
}
std::string OctaveMexDir() {
    return CALIB_OCTAVE_MEX_DIR;
}
std::string BinDir() {
    return CALIB_BIN_DIR;
}
std::string SourceDir() {
    return CALIB_SOURCE_DIR;
}

bool InCi() {
#if defined(_WIN32)
    // The outside tools of the tests (Octave, Debian's Python with NumPy) are
    // programs of the build machine, out of reach of the Windows build running
    // under Wine: their tests are skipped there, in CI as well.
    return false;
#else
    const char* ci = std::getenv("CI");
    // Only the exact value "true" counts; an unset variable or any other text means a run outside
    // CI.
    return ci != nullptr && std::strcmp(ci, "true") == 0;
#endif
}

// The process id keeps test programs that run at the same time apart, and the counter keeps the
// folders of one process apart.
TempDir::TempDir() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::ostringstream name;
#if defined(_WIN32)
        name << "calibtest-" << GetCurrentProcessId() << "-" << counter++;
#else
        name << "calibtest-" << getpid() << "-" << counter++;
#endif
        std::filesystem::path candidate = base / name.str();
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so one left behind by
        // an earlier process with the same id is passed over, not reused.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

// Uses the overloads with an error code, because an exception must not leave a destructor. A
// folder that cannot be removed is left behind silently.
TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away write permission to check a failure path.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// Binary mode keeps Windows from turning LF into CR LF, and truncation drops the content of an
// older file.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file, so tests that care must check for it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Differs from ReadFile only where text mode does: on Windows CR LF is read as LF.
std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Looks for a regular file of that name in each folder of PATH, in order, without starting it.
bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return false;
    std::stringstream dirs(path);
    std::string dir;
#if defined(_WIN32)
    const char separator = ';';
#else
    const char separator = ':';
#endif
    while (std::getline(dirs, dir, separator)) {
        std::error_code ec;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        // With an error code, a folder that cannot be read counts as not having the program
        // instead of throwing.
        if (std::filesystem::is_regular_file(candidate, ec))
            return true;
#if defined(_WIN32)
        candidate += ".exe";
        if (std::filesystem::is_regular_file(candidate, ec))
            return true;
#endif
    }
    return false;
}

#if !defined(_WIN32)
// Gives up root for good, so it is called only in a forked child. A process that is not root
// already counts as unprivileged.
bool BecomeUnprivileged() {
    if (geteuid() != 0) {
        return true;
    }
    const uid_t id = static_cast<uid_t>(kUnprivilegedId);
    // The order matters: setgroups and setgid need root rights, which setuid takes away, so setuid
    // comes last. Supplementary groups are cleared because they could still grant access.
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(id)) == 0 &&
           setuid(id) == 0 && geteuid() == id;
}

// Returns an empty string when tests can run as the unprivileged user, or else the reason why not.
// The attempt is made in a child, since the parent could not get its root rights back.
std::string UnprivilegedUnavailable() {
    if (geteuid() != 0) {
        return "";
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return "fork failed";
    }
    if (pid == 0) {
        // Root only in name (a user namespace) cannot take another user.
        _exit(BecomeUnprivileged() && access("/", R_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0
               ? ""
               : "setuid to user " + std::to_string(kUnprivilegedId) + " is refused";
}

// Files that root created would shut out the unprivileged child, so their owner is changed.
// Without root the child runs as the same user and nothing needs to change.
void GiveToUnprivileged(const std::string& path) {
    if (geteuid() != 0) {
        return;
    }
    const uid_t id = static_cast<uid_t>(kUnprivilegedId);
    auto give = [id](const std::filesystem::path& p) {
        // lchown changes a symbolic link itself, so a target outside the tree keeps its owner.
        if (lchown(p.c_str(), id, static_cast<gid_t>(id)) != 0) {
            throw std::runtime_error("cannot hand " + p.string() + " to the unprivileged user");
        }
    };
    give(path);
    // symlink_status does not follow the link, so a path that is a link to a folder is not walked.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            give(entry.path());
        }
    }
}

namespace {

// Copies of the build's programs, with the libraries and plug-ins they load
// beside them in the build's layout (bin/, lib/, mex/), in a folder that every
// user may enter: a child that runs as the unprivileged user runs these, since
// the build tree may lie in folders that only their owner may enter (a home
// folder, a private temporary folder).  Made on first use, removed at exit.
class StagedBuild {
  public:
    ~StagedBuild() {
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }

    // The staged copy of a program of the build's bin/, or path itself.
    std::string Program(const std::string& path) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path program = fs::weakly_canonical(path, ec);
        const fs::path bin = fs::weakly_canonical(BinDir(), ec);
        if (ec || program.parent_path() != bin || !fs::is_regular_file(program))
            return path;
        if (root_.empty())
            Make(bin.parent_path());
        const fs::path staged = root_ / "bin" / program.filename();
        if (!fs::exists(staged)) {
            fs::copy_file(program, staged);
            fs::permissions(staged, fs::perms(0755));
        }
        return staged.string();
    }

  private:
    void Make(const std::filesystem::path& build) {
        namespace fs = std::filesystem;
        const fs::path root =
            fs::temp_directory_path() / ("calibtest-staged-" + std::to_string(getpid()));
        fs::remove_all(root);
        for (const char* folder : {"", "bin", "lib", "mex"}) {
            fs::create_directory(root / folder);
            fs::permissions(root / folder, fs::perms(0755));
        }
        root_ = root;
        for (const char* folder : {"lib", "mex"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(build / folder, ec)) {
                if (!entry.is_regular_file())
                    continue;
                const fs::path to = root / folder / entry.path().filename();
                fs::copy_file(entry.path(), to);
                fs::permissions(to, fs::perms(0755));
            }
        }
    }

    std::filesystem::path root_;
};

StagedBuild staged;

}  // namespace

ProcessResult Run(const std::vector<std::string>& givenArgv, const ProcessOptions& givenOptions) {
    // What a child of another user runs must be within its reach.
    std::vector<std::string> argv = givenArgv;
    ProcessOptions options = givenOptions;
    if (options.unprivileged && geteuid() == 0) {
        if (!options.executable.empty())
            options.executable = staged.Program(options.executable);
        else if (!argv.empty())
            argv[0] = staged.Program(argv[0]);
    }
    ProcessResult result;
    int outPipe[2], errPipe[2], inPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (!options.stdoutPath.empty()) {
            const int out = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || dup2(out, 1) < 0)
                _exit(126);
            close(out);
        }
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]}) {
            close(fd);
        }
        if (options.unprivileged && !BecomeUnprivileged()) {
            _exit(126);
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
            _exit(126);
        }
        for (const auto& [key, value] : options.env)
            setenv(key.c_str(), value.c_str(), 1);
        if (options.fileSizeLimit >= 0) {
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.addressSpaceLimit >= 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.addressSpaceLimit);
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (!options.executable.empty()) {
            execv(options.executable.c_str(), args.data());
        } else {
            execvp(args[0], args.data());
        }
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    // Feed the input, then read both streams until they close.
    signal(SIGPIPE, SIG_IGN);
    if (!options.input.empty()) {
        ssize_t ignored = write(inPipe[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    close(inPipe[1]);
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            } else {
                (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}
#else
namespace {

// Quotes one argument so that the child's C run-time splits the command line
// back into the same argument: backslashes are literal except before a quote.
std::string QuoteArgument(const std::string& arg) {
    // An empty argument needs quotes as well, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each backslash before a quote is doubled and one more escapes the quote: one
            // backslash and a quote become three backslashes and a quote.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Backslashes at the end stand before the closing quote, so they are doubled; a folder ending
    // in one backslash gets two, and the quote still closes the argument.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

// Windows ignores case in variable names, so a change to "Path" has to replace "PATH". The casts
// are needed because toupper is undefined for negative char values.
bool SameKey(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// This process's environment with the given variables added or replaced, as
// the block of NUL-terminated "KEY=value" entries that CreateProcess takes.
std::vector<char> EnvironmentBlock(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> entries;
    if (char* current = GetEnvironmentStringsA()) {
        for (const char* p = current; *p != '\0'; p += std::strlen(p) + 1) {
            std::string entry(p);
            // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose
            // names begin with an equals sign.
            std::string::size_type eq = entry.find('=', 1);
            std::string key = entry.substr(0, eq);
            bool replaced = false;
            for (const auto& change : changes)
                replaced = replaced || SameKey(change.first, key);
            if (!replaced)
                entries.push_back(entry);
        }
        FreeEnvironmentStringsA(current);
    }
    for (const auto& [key, value] : changes)
        entries.push_back(key + "=" + value);
    std::vector<char> block;
    for (const auto& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    // A second NUL after the last entry ends the block.
    block.push_back('\0');
    return block;
}

// Drops a CR only when LF follows directly: "a\r\r\n" becomes "a\r\n", and a lone CR stays.
std::string CrLfToLf(const std::string& text) {
    std::string lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        lf += text[i];
    }
    return lf;
}

// Reads until the pipe breaks, which happens when the last write end is closed. Run must therefore
// close its own copy of that end first.
void Drain(HANDLE pipe, std::string* sink) {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        sink->append(buffer, n);
}

// Closes its handle when it goes out of scope, so the early returns and exceptions in Run leak
// nothing. It cannot be copied, because two owners would close the same handle twice.
struct OwnedHandle {
    HANDLE handle = nullptr;
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { Reset(); }
    // Clearing the handle makes a second call harmless, so Run can close a pipe end early and the
    // destructor does nothing more.
    void Reset() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        handle = nullptr;
    }
};

// False when name is found and is not a Windows program.  Under Wine,
// CreateProcess also starts the build machine's own programs (ELF files), with
// Windows paths that they cannot use; the tests are to see them as Windows
// would, as programs that cannot be started.
bool IsWindowsProgramOrMissing(const std::string& name) {
    char found[MAX_PATH + 1];
    DWORD n = SearchPathA(nullptr, name.c_str(), ".exe", sizeof found, found, nullptr);
    // SearchPathA returns 0 when nothing is found, and the size it needs when the buffer is too
    // small.
    if (n == 0 || n >= sizeof found)
        return true;  // CreateProcess reports it
    std::ifstream in(found, std::ios::binary);
    char magic[2] = {};
    in.read(magic, sizeof magic);
    // Windows programs begin with the letters MZ. A file shorter than two bytes fails the read and
    // counts as no program.
    return in && magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace

// Windows has no per-process file size limit; a memory limit is set through a
// job object that holds the child.
bool BecomeUnprivileged() {
    return true;  // file permissions apply to every user
}

std::string UnprivilegedUnavailable() {
    // Windows refuses to write a read-only file to every user, but Wine running
    // as root lets the host's permissions through: probe it.
    TempDir dir;
    const std::string probe = dir.File("read-only");
    WriteFile(probe, "x");
    SetFileAttributesA(probe.c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE handle = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // The probe is reversed: failing to open the file for writing is the wanted result.
    const bool enforced = handle == INVALID_HANDLE_VALUE;
    if (!enforced)
        CloseHandle(handle);
    // The attribute is taken off again so that TempDir can delete the file.
    SetFileAttributesA(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
    return enforced ? "" : "a read-only file is writable here (Wine running as root)";
}

void GiveToUnprivileged(const std::string&) {}

ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // Throws instead of ignoring the option, so no test passes without the limit it asked for.
    if (options.fileSizeLimit >= 0 || !options.stdoutPath.empty()) {
        throw std::runtime_error(
            "a file size limit or an output file for a child process is not available on "
            "Windows");
    }
    ProcessResult result;
    if (!argv.empty() && options.executable.empty() && !IsWindowsProgramOrMissing(argv[0])) {
        result.exitCode = 127;
        result.err = "cannot start " + argv[0] + ": not a Windows program";
        return result;
    }
    // Makes all six pipe ends inheritable at first; the parent's three are taken out again below.
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle outRead, outWrite, errRead, errWrite, inRead, inWrite;
    if (!CreatePipe(&outRead.handle, &outWrite.handle, &inherit, 0) ||
        !CreatePipe(&errRead.handle, &errWrite.handle, &inherit, 0) ||
        !CreatePipe(&inRead.handle, &inWrite.handle, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    // Only the child's ends are inherited.
    SetHandleInformation(outRead.handle, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.handle, HANDLE_FLAG_INHERIT, 0);
    // If the child inherited this end, its input would stay open after the parent had closed its
    // own copy.
    SetHandleInformation(inWrite.handle, HANDLE_FLAG_INHERIT, 0);

    std::string commandLine;
    for (const auto& arg : argv) {
        if (!commandLine.empty())
            commandLine += ' ';
        commandLine += QuoteArgument(arg);
    }
    // CreateProcessA takes a command line that is not const, so it gets a copy of its own, ended
    // by NUL.
    std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back('\0');
    std::vector<char> environment;
    // An empty block is passed on as null, which gives the child this process's environment
    // unchanged.
    if (!options.env.empty())
        environment = EnvironmentBlock(options.env);

    OwnedHandle job;
    if (options.addressSpaceLimit >= 0) {
        job.handle = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(options.addressSpaceLimit);
        if (job.handle == nullptr ||
            !SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            throw std::runtime_error("cannot set up a memory limit for a child process");
        }
    }

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead.handle;
    startup.hStdOutput = outWrite.handle;
    startup.hStdError = errWrite.handle;
    PROCESS_INFORMATION process = {};
    // With a memory limit the child starts suspended, so that it is in the job before it runs its
    // first instruction.
    DWORD flags = job.handle != nullptr ? CREATE_SUSPENDED : 0;
    if (!CreateProcessA(
            options.executable.empty() ? nullptr : options.executable.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, flags,
            environment.empty() ? nullptr : environment.data(),
            options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(), &startup,
            &process)) {
        // As a shell would report a program that cannot be started.
        result.exitCode = 127;
        result.err = "cannot start " + (argv.empty() ? std::string() : argv[0]) + " (error " +
                     std::to_string(GetLastError()) + ")";
        return result;
    }
    OwnedHandle processHandle, threadHandle;
    processHandle.handle = process.hProcess;
    threadHandle.handle = process.hThread;
    if (job.handle != nullptr) {
        AssignProcessToJobObject(job.handle, process.hProcess);
        ResumeThread(process.hThread);
    }
    // The child has its own copies by now. Drain would wait forever if the parent kept these write
    // ends open.
    outWrite.Reset();
    errWrite.Reset();
    inRead.Reset();

    // Feed the input and read both streams at the same time, so that a child
    // that fills one pipe while we wait on another cannot stall.
    std::thread feeder([&] {
        const char* data = options.input.data();
        size_t left = options.input.size();
        while (left > 0) {
            DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
            DWORD written = 0;
            // A child that closes its input or exits early makes the write fail; the rest of the
            // input is then dropped without an error.
            if (!::WriteFile(inWrite.handle, data, chunk, &written, nullptr) || written == 0)
                break;
            data += written;
            left -= written;
        }
        // Tells the child that its input has ended, after a full write and after a failed one.
        inWrite.Reset();
    });
    // Each thread appends to a string of its own, so no lock is needed. The joins below come
    // before either result is used.
    std::thread errReader([&] { Drain(errRead.handle, &result.err); });
    Drain(outRead.handle, &result.out);
    errReader.join();
    feeder.join();

    // The exit code is final only once the process has ended, which can be later than the closing
    // of its streams.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = static_cast<int>(code);
    // The child's standard streams are in text mode and end lines with CR LF;
    // the output is handed back as a text-mode read would give it.
    result.out = CrLfToLf(result.out);
    result.err = CrLfToLf(result.err);
    return result;
}
#endif

}  // namespace testsupport
