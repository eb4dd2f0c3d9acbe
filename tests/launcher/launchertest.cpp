#include "launchertest.h"

#include <filesystem>
#include <sstream>

namespace launchertest {

const char kSessionKeyFile[] = "Torvane.sessionkey";

std::string ComponentFileName() {
#if defined(_WIN32)
    return "Torvane.dll";
#else
    return "Torvane.so";
#endif
}

Installation::Installation(const std::string& component) {
    namespace fs = std::filesystem;
    const fs::path bin = testsupport::BinDir();
    bin_ = dir_.File("bin");
    const fs::path folder = bin_;
    fs::create_directory(folder);
    fs::copy_file(bin / "Torvane", folder / "Torvane");
    fs::copy_file(bin / kSessionKeyFile, folder / kSessionKeyFile);
    fs::create_directory(folder / "Torvane_component");
    fs::copy_file(component, folder / "Torvane_component" / ComponentFileName());
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::ReadFile(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

int Find(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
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
        if (end == std::string::npos)
            break;
        texts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return texts;
}

}  // namespace launchertest
