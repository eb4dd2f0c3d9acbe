#include "historyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace historyfile {

bool AppendLine(const std::string& path, const std::string& header, const std::string& line,
                std::string* error) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    std::string text = line;
    // Made here: owner-only, the header in the same write as the first line.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        text = header + text;
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        *error = path + ": " + (errno == ELOOP ? "is a symbolic link: not written through"
                                               : std::strerror(errno));
        return false;
    }
    struct stat s;
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int saved = errno;
    const bool closed = ::close(fd) == 0;
    if (written != static_cast<ssize_t>(text.size()) || !closed) {
        *error = path + ": the line could not be appended" +
                 (written < 0 ? std::string(": ") + std::strerror(saved) : std::string());
        return false;
    }
    return true;
}

std::string WholeLines(const std::string& text) {
    const std::size_t end = text.rfind('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool ReadLines(const std::string& text, const std::string& path, const std::string& header,
               const std::string& what,
               const std::function<bool(const std::string& line, int number)>& entry,
               std::string* error) {
    std::istringstream in(WholeLines(text));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (number == 1) {
            if (line + "\n" != header) {
                *error = path + ":1: not a " + what + " (expected '" +
                         header.substr(0, header.size() - 1) + "')";
                return false;
            }
            continue;
        }
        if (!entry(line, number))
            return false;
    }
    if (number == 0) {
        *error = path + ":1: not a " + what + " (empty)";
        return false;
    }
    return true;
}

bool ParseNumber(const std::string& word, double* value) {
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

std::string NowUtc() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace historyfile
