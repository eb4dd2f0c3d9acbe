/*
 * Builds throwaway installations of the launcher and gives tests the means to run it and read its
 * output. An Installation copies the program, key file and component out of the build tree into a
 * temporary folder, using the platform's file names and library layout. The readers turn a file
 * into a list of strings, which Find searches by prefix. The environment helpers change the test
 * process itself, so a setting stays until it is unset.
 */
#include "launchertest.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace launchertest {

const char kSessionKeyFile[] = "Torvane.sessionkey";

std::string ComponentFileName() {
#if defined(_WIN32)
    return "Torvane.dll";
#else
    return "Torvane.so";
#endif
}

std::string ProgramFileName() {
#if defined(_WIN32)
    return "Torvane.exe";
#else
    return "Torvane";
#endif
}

void SetEnv(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetEnv(const std::string& name) {
#if defined(_WIN32)
    // An empty value makes _putenv_s remove the variable.
    _putenv_s(name.c_str(), "");
#else
    unsetenv(name.c_str());
#endif
}

// Found here on its own, not with platform/loader/programfolder: the runtime's
// tests check that module's answer against this one.
std::string RunningProgramDirectory() {
    std::string path;
#if defined(_WIN32)
    char buffer[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A result of MAX_PATH means a truncated path, so it is rejected like the failure result 0;
    // path then stays empty, and so does the returned folder.
    if (n > 0 && n < MAX_PATH)
        path.assign(buffer, n);
    return path.substr(0, path.find_last_of("/\\"));
#else
    char buffer[4096];
    // readlink writes no terminating NUL, so the text's length comes from n alone.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0)
        path.assign(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
#endif
}

void CopyLibraries(const std::string& root) {
#if !defined(_WIN32)
    namespace fs = std::filesystem;
    // The libraries lie in the sibling of the build's bin folder: /b/bin gives /b/lib.
    const fs::path lib = fs::path(testsupport::BinDir()).parent_path() / "lib";
    fs::create_directories(fs::path(root) / "lib");
    for (const auto& entry : fs::directory_iterator(lib)) {
        // Subfolders are passed over. Files already in root/lib are kept, so a second call for the
        // same root does not throw.
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), fs::path(root) / "lib" / entry.path().filename(),
                          fs::copy_options::skip_existing);
    }
#else
    (void)root;
#endif
}

Installation::Installation(const std::string& component, const std::string& folderName) {
    namespace fs = std::filesystem;
    const fs::path bin = testsupport::BinDir();
    bin_ = dir_.File(folderName);
    const fs::path folder = bin_;
    // Creates one level only, so folderName must be a single name, not a nested path.
    fs::create_directory(folder);
    fs::copy_file(bin / ProgramFileName(), folder / ProgramFileName());
    fs::copy_file(bin / kSessionKeyFile, folder / kSessionKeyFile);
#if defined(_WIN32)
    // Windows finds the libraries a program needs beside it.
    for (const auto& entry : fs::directory_iterator(bin)) {
        if (entry.path().extension() == ".dll") {
            fs::copy_file(entry.path(), folder / entry.path().filename());
        }
    }
#else
    // The program finds them in lib/ beside its folder.
    CopyLibraries(folder.parent_path().string());
#endif
    fs::create_directory(folder / "Torvane_component");
    // The library is renamed on copying, so any component file can stand in, whatever its own
    // name.
    fs::copy_file(component, folder / "Torvane_component" / ComponentFileName());
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();  // a Windows text file
        lines.push_back(line);
    }
    return lines;
}

int Find(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // A line shorter than prefix compares unequal; an empty prefix matches the first line.
        if (lines[k].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(k);
    }
    return -1;
}

std::vector<std::string> ReadTexts(const std::string& path) {
    std::vector<std::string> texts;
    const std::string bytes = testsupport::ReadFile(path);
    std::string::size_type start = 0;
    while (start < bytes.size()) {
        std::string::size_type end = bytes.find('\0', start);
        // Text after the last NUL is dropped: "a\0\0bc" gives "a" and "", without "bc".
        if (end == std::string::npos)
            break;
        texts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return texts;
}

}  // namespace launchertest
