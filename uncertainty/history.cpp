/*
 * Writes drift checks as lines of seven words and reads them back. HistoryLine and the lambda in
 * ParseHistory are the two sides of one format, so a changed field must change in both, while
 * AppendHistory and ParseHistory hand the same header to historyfile. ReadHistory loads the text
 * under a size limit and passes it to ParseHistory.
 */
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

}  // namespace

std::string HistoryLine(const HistoryEntry& e) {
    char text[256];
    // Six significant digits are kept, so a bias of 0.123456789 reads back as 0.123457.
    std::snprintf(text, sizeof text, "%s %.6g %.6g %.6g %.6g %s %s\n", e.date.c_str(), e.bias,
                  e.tilt, e.rms, e.tolerance, e.pass ? "pass" : "fail", e.table.c_str());
    return text;
}

// The same interface as the acceptance history's, on the same platform/historyfile.
bool AppendHistory(const std::string& path, const HistoryEntry& entry, std::string* error) {
    return historyfile::AppendLine(path, kHeader, HistoryLine(entry), error);
}

bool ParseHistory(const std::string& text, const std::string& path,
                  std::vector<HistoryEntry>* entries, std::string* error) {
    // Earlier contents go even if parsing fails, and after a failure the vector can hold the
    // entries read before the bad line.
    entries->clear();
    const auto entry = [&](const std::string& line, int number) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word)
            w.push_back(word);
        // Blank and comment lines are accepted without adding an entry.
        if (w.empty() || w[0][0] == '#')
            return true;
        HistoryEntry e;
        // The word count is tested first because the later tests index up to w[5]. The date is
        // checked by its length alone: 2027-01-04T13:05:00Z has 20 characters.
        if (w.size() != 7 || !historyfile::ParseNumber(w[1], &e.bias) ||
            !historyfile::ParseNumber(w[2], &e.tilt) || !historyfile::ParseNumber(w[3], &e.rms) ||
            !historyfile::ParseNumber(w[4], &e.tolerance) ||
            (w[5] != "pass" && w[5] != "fail") || w[0].size() != 20) {
            *error = path + ":" + std::to_string(number) +
                     ": expected 'DATE BIAS TILT RMS TOLERANCE pass|fail TABLE'";
            return false;
        }
        e.date = w[0];
        e.pass = w[5] == "pass";
        e.table = w[6];
        entries->push_back(e);
        return true;
    };
    return historyfile::ReadLines(text, path, kHeader, "drift history", entry, error);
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
