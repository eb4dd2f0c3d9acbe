/*
 * Asks the system for the running program's file, resolves its links and cuts off the file name to
 * get the folder; the path helpers used on the way are also open to callers. Each platform has its
 * own lookup, which grows its buffer until the name fits, up to a limit where one is set. A
 * failure at any step ends in an empty folder and a reason.
 */
#include "programfolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace programfolder {

bool IsSeparator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

namespace {

// How much of an absolute path's start is its root: "/" here; on Windows a
// drive's root "C:\" or a share "\\server\share\".
std::string::size_type RootLength(const std::string& path) {
#if defined(_WIN32)
    // "C:" without a separator after it is not a root, so such a path ends up with length 0.
    if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]))
        return 3;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        std::string::size_type server = path.find_first_of("/\\", 2);
        if (server == std::string::npos)
            return path.size();
        // For "\\srv\share\a.exe" server is 5 and share is 11, so the root is the first 12
        // characters and DirectoryOf cannot climb above the share. A path that ends before that is
        // all root.
        std::string::size_type share = path.find_first_of("/\\", server + 1);
        return share == std::string::npos ? path.size() : share + 1;
    }
#endif
    // 0 marks a path that is not absolute. The empty test comes first because path[0] has no
    // character to look at otherwise.
    return path.empty() || !IsSeparator(path[0]) ? 0 : 1;
}

#if defined(_WIN32)

std::string ErrorText(DWORD code) {
    return "error " + std::to_string(code);
}

// The program's file name as Windows started it, however long.
bool ModuleFileName(std::wstring* name, std::string* why) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            *why = "GetModuleFileNameW failed (" + ErrorText(GetLastError()) + ")";
            return false;
        }
        // A name that does not fit is cut and the buffer's size returned, so only a smaller count
        // proves the name whole. The size doubles from 260, and the last try is made with 66560.
        if (n < buffer.size()) {
            name->assign(buffer.data(), n);
            return true;
        }
        if (buffer.size() >= 65536) {
            *why = "the program's file name is longer than 65536 characters";
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The final path of an existing file: links and junctions resolved.
bool FinalPath(const std::wstring& name, std::wstring* path, std::string* why) {
    // Access 0 is enough to ask for the path, and sharing everything avoids a clash with others
    // that have the file open.
    HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = "cannot open the program's own file (" + ErrorText(GetLastError()) + ")";
        return false;
    }
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = 0;
    for (;;) {
        n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        // On success n excludes the NUL and is below the buffer's size; when the buffer is too
        // small, n is the size needed. The loop asks again, since the path may have changed in
        // between.
        if (n == 0 || n < buffer.size())
            break;
        buffer.resize(n + 1);
    }
    // Saved before CloseHandle, which may overwrite the last error.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (n == 0) {
        *why = "cannot resolve the program's own file (" + ErrorText(error) + ")";
        return false;
    }
    std::wstring final(buffer.data(), n);
    // "\\?\C:\..." and "\\?\UNC\server\share\..." in their ordinary forms.
    if (final.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        // The longer prefix is tested first because it also starts with the shorter one, which
        // would leave "UNC\srv\share" without a root. "\\?\UNC\srv\share" becomes "\\srv\share".
        final = L"\\\\" + final.substr(8);
    } else if (final.compare(0, 4, L"\\\\?\\") == 0) {
        final = final.substr(4);
    }
    *path = final;
    return true;
}

#else

// The target of /proc/self/exe, however long; then the same path with every
// link resolved, which also proves that the file is still there.
bool ExecutablePath(std::string* path, std::string* why) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            *why = std::string("cannot read /proc/self/exe (") + std::strerror(errno) + ")";
            return false;
        }
        // readlink neither terminates the text nor reports a cut. A count below the buffer's size
        // proves the text whole and leaves room for the NUL; an equal count means trying again
        // with twice the size, up to 1 MiB.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer[static_cast<std::size_t>(n)] = '\0';
            break;
        }
        if (buffer.size() >= (1u << 20)) {
            *why = "the program's path is too long";
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    // realpath would resolve a relative text against the current folder, so it is refused before
    // that.
    if (buffer[0] != '/') {
        *why = "/proc/self/exe does not name an absolute path";
        return false;
    }
    // With a null buffer realpath allocates the result, which must be freed here.
    char* resolved = realpath(buffer.data(), nullptr);
    if (resolved == nullptr) {
        *why = std::string("cannot resolve the program's path ") + buffer.data() + " (" +
               std::strerror(errno) + ")";
        return false;
    }
    *path = resolved;
    std::free(resolved);
    return true;
}

#endif

}  // namespace

// "/opt/app/tool" gives "/opt/app", "/tool" gives "/", and a name without a separator gives an
// empty text. Both loops stop at the root, so its separator stays.
std::string DirectoryOf(const std::string& path) {
    const std::string::size_type root = RootLength(path);
    std::string::size_type end = path.size();
    while (end > root && !IsSeparator(path[end - 1]))
        --end;  // the file name
    while (end > root && IsSeparator(path[end - 1]))
        --end;  // its separators
    return path.substr(0, end);
}

std::string Join(const std::string& path, const std::string& name) {
    // Keeps a root such as "/" from giving "//name". An empty path would give "/name", so a caller
    // must check RealProgramFolder's result before joining.
    if (!path.empty() && IsSeparator(path.back()))
        return path + name;
#if defined(_WIN32)
    return path + "\\" + name;
#else
    return path + "/" + name;
#endif
}

#if defined(_WIN32)

bool ToWide(const std::string& text, std::wstring* wide) {
    wide->clear();
    // The system call fails on length 0, so an empty text is answered here. Otherwise the first
    // call measures and the second fills.
    if (text.empty())
        return true;
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return false;
    wide->resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), &(*wide)[0], n) == n;
}

bool FromWide(const std::wstring& wide, std::string* text) {
    text->clear();
    if (wide.empty())
        return true;
    BOOL lossy = FALSE;
    // Without WC_NO_BEST_FIT_CHARS a character missing from the code page could silently become a
    // similar one, and the path would name another file. lossy reports the remaining
    // substitutions.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
    if (n <= 0 || lossy)
        return false;
    text->resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        &(*text)[0], n, nullptr, &lossy);
    return !lossy;
}

std::string RealProgramFolder(std::string* why) {
    std::string ignored;
    // The helpers write through why unchecked, so a null one is pointed at a local text.
    if (why == nullptr)
        why = &ignored;
    std::wstring name, final;
    if (!ModuleFileName(&name, why) || !FinalPath(name, &final, why))
        return std::string();
    std::string path;
    if (!FromWide(final, &path)) {
        *why = "the program's path has characters outside the system's code page";
        return std::string();
    }
    // Checked after the prefixes are removed: a form FinalPath does not rewrite into a rooted path
    // stops here.
    if (RootLength(path) == 0) {
        *why = "the program's path is not absolute";
        return std::string();
    }
    return DirectoryOf(path);
}

#else

std::string RealProgramFolder(std::string* why) {
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    std::string path;
    if (!ExecutablePath(&path, why))
        return std::string();
    return DirectoryOf(path);
}

#endif

}  // namespace programfolder
