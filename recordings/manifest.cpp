/*
 * Turns the text of a manifest into a form and a list of entries, and stops at the first problem
 * with a message that says where it is. ReadManifest loads the file and hands its text to
 * ParseManifest, which cuts it into lines, gives the first to ParseHeader and the entry lines to
 * ParseEntry. Those two report only a reason; ParseManifest puts the name and line number in
 * front. Results are built in a local Manifest and moved to the caller on success, so a failure
 * leaves the caller's manifest as it was.
 */
#include "manifest.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "regularfile.h"

namespace recordings {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// A word of the line for a message: cut when long, control characters shown as '?'.
std::string Shown(const std::string& word) {
    std::string shown = word.size() > 40 ? word.substr(0, 40) + "..." : word;
    for (char& c : shown) {
        // The cast matters where char is signed: without it the bytes of a UTF-8 letter would be
        // negative, fall below 0x20 and turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return "'" + shown + "'";
}

bool ParseNumber(const std::string& word, double* value) {
    if (word.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    const double v = std::strtod(word.c_str(), &end);
    // The whole word must be used up, so '8x' fails. '1e999' fails by ERANGE, while strtod does
    // read 'nan' and 'inf', which then fail as not finite.
    if (end != word.c_str() + word.size() || errno == ERANGE || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool ParseCount(const std::string& word, double* value) {
    // At most nine digits keep v at or below 999999999, which fits a 32-bit long, so the sum below
    // cannot overflow.
    if (word.empty() || word.size() > 9)
        return false;
    long v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > kMostCount)
        return false;
    *value = static_cast<double>(v);
    return true;
}

// The header line: "fringecal-KIND VERSION [FORM]".
bool ParseHeader(const std::string& line, const ManifestSchema& schema, std::string* form,
                 std::string* reason) {
    std::vector<std::string> words;
    std::string word;
    // The added blank ends the last word, which would otherwise not be pushed.
    for (char c : line + " ") {
        if (IsBlank(c)) {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    const std::string expected = "fringecal-" + schema.kind;
    const std::string usage = "the first line must be '" + expected + " " +
                              std::to_string(schema.version) + "'";
    if (words.empty() || words[0] != expected) {
        *reason = usage + (words.empty() ? std::string(", not empty")
                                         : ", not " + Shown(line));
        return false;
    }
    if (words.size() < 2) {
        *reason = usage + ": the version is missing";
        return false;
    }
    // Compared as text, so '01' is not taken for version 1.
    if (words[1] != std::to_string(schema.version)) {
        *reason = "version " + Shown(words[1]) + " of " + expected + " is not known (this program reads version " +
                  std::to_string(schema.version) + ")";
        return false;
    }
    // A third word is allowed only for a schema that has forms, and a fourth never.
    if (words.size() > 3 || (words.size() == 3 && schema.forms.empty())) {
        *reason = usage + ", with nothing after the version" +
                  (schema.forms.empty() ? std::string() : " but one form");
        return false;
    }
    *form = schema.forms.empty() ? std::string() : schema.forms.front();
    if (words.size() == 3) {
        bool known = false;
        for (const std::string& f : schema.forms)
            known = known || f == words[2];
        if (!known) {
            std::string list;
            for (const std::string& f : schema.forms)
                list += (list.empty() ? "" : ", ") + f;
            *reason = "form " + Shown(words[2]) + " is not known (known forms: " + list + ")";
            return false;
        }
        *form = words[2];
    }
    return true;
}

// One entry line (not blank, not a comment).
bool ParseEntry(const std::string& line, const ManifestSchema& schema, ManifestEntry* entry,
                std::string* reason) {
    // The position moves on from column to column: a number or count takes one word, the path
    // takes what is left.
    std::size_t at = 0;
    for (const ManifestColumn& column : schema.columns) {
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        if (at >= line.size()) {
            std::string names;
            for (const ManifestColumn& c : schema.columns)
                names += (names.empty() ? "" : " ") + c.name;
            *reason = column.name + " is missing (a line is '" + names + "')";
            return false;
        }
        // This branch returns at once, so a column listed after the path would not be read. The
        // position stands on a non-blank here, so the path has at least one character.
        if (column.kind == ColumnKind::Path) {
            std::size_t end = line.size();
            while (end > at && IsBlank(line[end - 1]))
                --end;
            entry->path = line.substr(at, end - at);
            return true;
        }
        std::size_t end = at;
        while (end < line.size() && !IsBlank(line[end]))
            ++end;
        const std::string word = line.substr(at, end - at);
        at = end;
        double value = 0;
        if (column.kind == ColumnKind::Number) {
            if (!ParseNumber(word, &value)) {
                *reason = column.name + " must be a finite number, not " + Shown(word);
                return false;
            }
        } else if (!ParseCount(word, &value)) {
            *reason = column.name + " must be a whole number from 1 to " + std::to_string(kMostCount) +
                      ", not " + Shown(word);
            return false;
        }
        entry->numbers.push_back(value);
    }
    return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    // For "/m.txt" the cut at 0 would give "", which ResolvePath takes as the current folder, so
    // the root is returned as "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ResolvePath(const std::string& folder, const std::string& path) {
    if (folder.empty() || (!path.empty() && path[0] == '/'))
        return path;
    // The root already ends in a slash; joining it like other folders would give "//x".
    return folder == "/" ? "/" + path : folder + "/" + path;
}

bool ParseManifest(const std::string& text, const ManifestSchema& schema, const std::string& name,
                   const std::string& folder, Manifest* manifest, std::string* error) {
    Manifest result;
    result.folder = folder;
    std::size_t start = 0;
    int number = 0;
    bool headerSeen = false;
    while (start < text.size() || !headerSeen) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);  // a byte-order mark that some editors write
        const auto fail = [&](const std::string& reason) {
            *error = name + ":" + std::to_string(number) + ": " + reason;
            return false;
        };
        // Checked before any parsing, because strtod and other readers of a C string stop at a NUL
        // and would see only part of the word.
        if (line.find('\0') != std::string::npos)
            return fail("the line holds a NUL byte");
        if (!headerSeen) {
            std::string reason;
            if (!ParseHeader(line, schema, &result.form, &reason))
                return fail(reason);
            headerSeen = true;
            continue;
        }
        std::size_t first = 0;
        while (first < line.size() && IsBlank(line[first]))
            ++first;
        // An indented '#' starts a comment too; one further along the line is part of a word or of
        // the path.
        if (first == line.size() || line[first] == '#')
            continue;
        ManifestEntry entry;
        entry.line = number;
        std::string reason;
        if (!ParseEntry(line, schema, &entry, &reason))
            return fail(reason);
        entry.resolved = ResolvePath(folder, entry.path);
        result.entries.push_back(std::move(entry));
    }
    // No single line is at fault here, so the message carries no line number.
    if (result.entries.empty()) {
        *error = name + ": the manifest names no file";
        return false;
    }
    *manifest = std::move(result);
    return true;
}

bool ReadManifest(const std::string& path, const ManifestSchema& schema, bool checkFiles,
                  Manifest* manifest, std::string* error) {
    std::string text, reason;
    if (!ReadSmallFile(path, kMostManifestBytes, &text, &reason)) {
        *error = path + ": " + reason;
        return false;
    }
    Manifest result;
    if (!ParseManifest(text, schema, path, FolderOf(path), &result, error))
        return false;
    // ParseManifest knows the path only as a name for messages, so it is stored here.
    result.path = path;
    if (checkFiles) {
        for (const ManifestEntry& entry : result.entries) {
            std::uint64_t size = 0;
            const int fd = OpenRegularFile(entry.resolved, &size, &reason);
            if (fd < 0) {
                *error = path + ":" + std::to_string(entry.line) + ": " + entry.resolved + ": " + reason;
                return false;
            }
            // Closed within the loop, so a long manifest holds one descriptor at a time instead of
            // one for each entry.
            CloseFile(fd);
        }
    }
    *manifest = std::move(result);
    return true;
}

}  // namespace recordings
