#include "codelibrary.h"

#include "programfolder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace codelibrary {

bool IsAbsolute(const std::string& path) {
#if defined(_WIN32)
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    // "C:name" fails here, as it is relative to the drive's current folder.
    if (path.size() >= 3 && path[1] == ':' && separator(path[2]))
        return true;
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
#else
    return !path.empty() && path[0] == '/';
#endif
}

#if defined(_WIN32)

void* Open(const std::string& path, std::string* error) {
    if (!IsAbsolute(path)) {
        *error = "not an absolute path";
        return nullptr;
    }
    // From now on the libraries that any library needs are found beside the
    // program, in the folders added on purpose and in the system folders: never
    // in the current folder or along PATH.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // LoadLibraryExW wants backslashes in a full path, while IsAbsolute also accepts forward
    // slashes.
    std::string native = path;
    for (char& c : native) {
        if (c == '/')
            c = '\\';
    }
    std::wstring wide;
    if (!programfolder::ToWide(native, &wide)) {
        *error = "the path cannot be represented";
        return nullptr;
    }
    HMODULE handle = LoadLibraryExW(
        wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (handle == nullptr)
        *error = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(handle);
}

void* Find(void* library, const char* symbol) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void Close(void* library) {
    if (library != nullptr)
        FreeLibrary(static_cast<HMODULE>(library));
}

#else

namespace {

// Why the file at path, or a folder on its way to the root, may be changed by
// other users (written by others, a folder without the sticky bit); "" when
// none may.  What cannot be looked at is left to the loader to report.
std::string OpenToOthers(std::string path) {
    bool file = true;
    for (;;) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
            return std::string();
        const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
        if ((info.st_mode & S_IWOTH) != 0 && !sticky) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return std::string(file ? "the file " : "the folder ") + path +
                   " may be written by other users (mode " + mode + "): no code is loaded from it";
        }
        const std::size_t slash = path.find_last_of('/');
        if (path == "/" || slash == std::string::npos)
            return std::string();
        path = slash == 0 ? "/" : path.substr(0, slash);
        file = false;
    }
}

}  // namespace

void* Open(const std::string& path, std::string* error) {
    if (!IsAbsolute(path)) {
        *error = "not an absolute path";
        return nullptr;
    }
    // The path as given and the file it leads to after links: neither may be
    // open to changes by other users.
    std::string refused = OpenToOthers(path);
    if (char* resolved = refused.empty() ? realpath(path.c_str(), nullptr) : nullptr) {
        refused = OpenToOthers(resolved);
        std::free(resolved);
    }
    if (!refused.empty()) {
        *error = refused;
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = why ? why : "unknown error";
    }
    return handle;
}

void* Find(void* library, const char* symbol) {
    return dlsym(library, symbol);
}

// Null is accepted, so the result of a failed Open may be passed.
void Close(void* library) {
    if (library != nullptr)
        dlclose(library);
}

#endif

}  // namespace codelibrary
