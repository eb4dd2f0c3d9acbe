/*
 * Turns the result of an acceptance run into one line of a history file and reads such lines back.
 * HistoryOf reduces a PlanResult to an entry, HistoryLine formats it and AppendHistory hands the
 * text to historyfile. The other way, ReadHistory loads the file and ParseHistory gives
 * historyfile::ReadLines a callback that decodes one line. A figure the plan did not give is NaN
 * in memory and "-" in the text, so HistoryLine and the callback must keep the same word order and
 * the same marker.
 */
#include "acceptancehistory.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "historyfile.h"
#include "inputfile.h"

namespace acceptance {

namespace {

constexpr char kHeader[] = "fringecal-history 1\n";
constexpr char kKind[] = "acceptance";
constexpr unsigned long long kMostHistoryBytes = 64ull << 20;

// Worse: a larger PF or F, a PS or SD of larger magnitude.
bool Worse(double value, double than) {
    // NaN stands for "nothing yet", so the first value replaces it; on equal magnitudes the
    // earlier value stays.
    return std::isnan(than) || std::fabs(value) > std::fabs(than);
}

std::string Word(double v) {
    if (std::isnan(v))
        return "-";
    char text[32];
    // Six significant digits are kept, so a figure read back may differ from the measured one in
    // later digits.
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

bool ParseWord(const std::string& word, double* value) {
    if (word == "-") {
        *value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return historyfile::ParseNumber(word, value);
}

}  // namespace

HistoryEntry::HistoryEntry() {
    for (double& w : worst)
        w = std::numeric_limits<double>::quiet_NaN();
}

HistoryEntry HistoryOf(const PlanResult& result, const std::string& plan) {
    HistoryEntry e;
    e.date = historyfile::NowUtc();
    e.pass = result.pass;
    e.positions = result.positions.size();
    e.plan = plan;
    for (const PositionResult& r : result.positions) {
        for (const Figure& f : r.figures) {
            double& worst = e.worst[static_cast<int>(f.name)];
            // A value that is not finite is passed over, as it could not be read back. With SD
            // -0.004 and then 0.003 the entry keeps -0.004, sign included.
            if (std::isfinite(f.value) && Worse(f.value, worst))
                worst = f.value;
        }
    }
    return e;
}

std::string HistoryLine(const HistoryEntry& e) {
    std::string line = e.date + " " + kKind + " " + (e.pass ? "pass" : "fail") + " " +
                       std::to_string(e.positions);
    for (double w : e.worst)
        line += " " + Word(w);
    line += " ";
    for (char c : e.plan)
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return line + "\n";
}

bool AppendHistory(const std::string& path, const HistoryEntry& entry, std::string* error) {
    return historyfile::AppendLine(path, kHeader, HistoryLine(entry), error);
}

bool ParseHistory(const std::string& text, const std::string& path,
                  std::vector<HistoryEntry>* entries, std::string* error) {
    entries->clear();
    const auto entry = [&](const std::string& line, int number) {
        std::istringstream words(line);
        std::string date, kind;
        // A blank line yields no word and stops the test before date[0] is looked at.
        if (!(words >> date) || date[0] == '#')
            return true;
        if (!(words >> kind) || kind != kKind)
            return true;  // another kind of check
        HistoryEntry e;
        e.date = date;
        std::string verdict, positions;
        // The checks on positions must hold before std::stoul below: digits alone, at most nine of
        // them, can neither throw nor overflow.
        bool ok = static_cast<bool>(words >> verdict >> positions) &&
                  (verdict == "pass" || verdict == "fail") && date.size() == 20 &&
                  positions.find_first_not_of("0123456789") == std::string::npos &&
                  positions.size() <= 9;
        for (double& w : e.worst) {
            std::string word;
            // After the first bad word ok stays false and the remaining words are not read.
            ok = ok && static_cast<bool>(words >> word) && ParseWord(word, &w);
        }
        // The path is taken to the end of the line, so spaces inside it survive.
        std::getline(words >> std::ws, e.plan);
        if (!ok || e.plan.empty()) {
            *error = path + ":" + std::to_string(number) +
                     ": expected 'DATE acceptance pass|fail POSITIONS PF PS SD F PLAN'";
            return false;
        }
        e.pass = verdict == "pass";
        e.positions = static_cast<std::size_t>(std::stoul(positions));
        entries->push_back(e);
        return true;
    };
    return historyfile::ReadLines(text, path, kHeader, "history", entry, error);
}

bool ReadHistory(const std::string& path, std::vector<HistoryEntry>* entries, std::string* error) {
    InputFile file;
    std::string text;
    if (!file.Open(path, kMostHistoryBytes, error) || !file.ReadAll(path, &text, error))
        return false;
    return ParseHistory(text, path, entries, error);
}

bool ReadHistoryToAppend(const std::string& path, std::vector<HistoryEntry>* entries,
                         std::string* error) {
    entries->clear();
    struct stat info;
    // lstat looks at the link itself where stat would follow it, which the S_ISLNK test below
    // depends on.
    if (lstat(path.c_str(), &info) != 0)
        return true;  // made by the first run
    if (S_ISLNK(info.st_mode)) {
        *error = path + " is a symbolic link: not written through";
        return false;
    }
    return ReadHistory(path, entries, error);
}

}  // namespace acceptance
