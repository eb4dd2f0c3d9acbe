#include "history.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "historyfile.h"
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

bool AppendHistory(const std::string& path, const HistoryEntry& entry, std::string* error) {
    return historyfile::AppendLine(path, kHeader, HistoryLine(entry), error);
}

bool ParseHistory(const std::string& text, const std::string& path,
                  std::vector<HistoryEntry>* entries, std::string* error) {
    entries->clear();
    std::istringstream in(historyfile::WholeLines(text));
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
