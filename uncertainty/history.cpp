#include "history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "regularfile.h"

namespace uncertainty {

namespace {

constexpr char kHeader[] = "fringecal-drift-history 1\n";
constexpr std::size_t kMostHistoryBytes = std::size_t(64) << 20;

bool Number(const std::string& word, double* value) {
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

}  // namespace

std::string HistoryLine(const HistoryEntry& e) {
    char text[256];
    std::snprintf(text, sizeof text, "%s %.6g %.6g %.6g %.6g %s %s\n", e.date.c_str(), e.bias,
                  e.tilt, e.rms, e.tolerance, e.pass ? "pass" : "fail", e.table.c_str());
    return text;
}

std::string NowUtc() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool AppendHistory(const std::string& path, const HistoryEntry& entry, std::string* error) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    std::string text = HistoryLine(entry);
    // Made here: owner-only, the header in the same write as the first line.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        text = kHeader + text;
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

bool ParseHistory(const std::string& text, const std::string& path,
                  std::vector<HistoryEntry>* entries, std::string* error) {
    entries->clear();
    // A last line without its line end was cut short: left out.
    const std::size_t end = text.rfind('\n');
    const std::string whole = end == std::string::npos ? std::string() : text.substr(0, end + 1);
    std::istringstream in(whole);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (number == 1) {
            if (line + "\n" != kHeader) {
                *error = path + ":1: not a drift history (expected 'fringecal-drift-history 1')";
                return false;
            }
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word)
            w.push_back(word);
        if (w.empty() || w[0][0] == '#')
            continue;
        HistoryEntry e;
        if (w.size() != 7 || !Number(w[1], &e.bias) || !Number(w[2], &e.tilt) ||
            !Number(w[3], &e.rms) || !Number(w[4], &e.tolerance) ||
            (w[5] != "pass" && w[5] != "fail") || w[0].size() != 20) {
            *error = path + ":" + std::to_string(number) +
                     ": expected 'DATE BIAS TILT RMS TOLERANCE pass|fail TABLE'";
            return false;
        }
        e.date = w[0];
        e.pass = w[5] == "pass";
        e.table = w[6];
        entries->push_back(e);
    }
    if (number == 0) {
        *error = path + ":1: not a drift history (empty)";
        return false;
    }
    return true;
}

bool ReadHistory(const std::string& path, std::vector<HistoryEntry>* entries, std::string* error) {
    std::string text, reason;
    if (!recordings::ReadSmallFile(path, kMostHistoryBytes, &text, &reason)) {
        *error = path + ": " + reason;
        return false;
    }
    return ParseHistory(text, path, entries, error);
}

}  // namespace uncertainty
