/*
 * Turns the text of a settings file into a Settings and a Settings back into text. Read loads a
 * regular file of bounded size into memory and hands the text to Parse, which works line by line
 * and stops at the first problem. Parse and Format both go through kNumbers for the numeric keys,
 * while "table" and "folder" are handled by name in each of them.
 */
#include "settingsfile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "lowio.h"

namespace settingsfile {

namespace {

// Parse compares the whole first line with this and Format writes it. The prefixes of 19 and 10
// characters in Parse repeat its beginning, so they must change together.
constexpr char kHeader[] = "fringecal-settings 1";

// The range includes both ends. The member pointer lets one row serve for storing a value in Parse
// and fetching it in Format.
struct NumberKey {
    const char* name;
    int low, high;
    int Settings::*field;
};

// The order of the rows is the order Format writes them in. Each low is 1, which leaves 0 free to
// mean "not given".
const NumberKey kNumbers[] = {
    {"width", 1, 1048576, &Settings::width},
    {"height", 1, 1048576, &Settings::height},
    {"order", 1, 1000, &Settings::order},
    {"intp_order", 1, 1000, &Settings::intpOrder},
};

std::string Trimmed(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(" \t\r");
    // Text of blanks alone must end here: substr throws when its start is npos.
    if (first == std::string::npos)
        return "";
    const std::string::size_type last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Plain decimal digits, at most eight of them, within [low, high].
bool WholeNumber(const std::string& text, int low, int high, int* value) {
    // Eight digits give at most 99999999, which fits a 32-bit long, so the sum below cannot
    // overflow. Leading zeros count: "00000012" is 12, but "000000012" is refused.
    if (text.empty() || text.size() > 8)
        return false;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high)
        return false;
    *value = static_cast<int>(n);
    return true;
}

}  // namespace

bool Parse(const std::string& text, const std::string& name, Settings* settings,
           std::string* error) {
    // Filled in place of *settings, so that a refused file leaves the caller's settings as they
    // were.
    Settings parsed;
    std::vector<std::string> seen;
    std::size_t start = 0;
    int line = 0;
    // Captures line by reference, so each message carries the number the loop has reached.
    const auto fail = [&](const std::string& why) {
        *error = name + ", line " + std::to_string(line) + ": " + why;
        return false;
    };
    if (text.size() > kLargestFile) {
        line = 1;
        return fail("longer than a settings file can be (" + std::to_string(kLargestFile) +
                    " bytes)");
    }
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string raw = text.substr(start, end - start);
        // Must come before the control character check, which would refuse the '\r' of a CRLF line
        // ending.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        start = end + 1;
        ++line;
        // Unsigned, because bytes from 0x80 up, as in UTF-8 names, would be negative in a signed
        // char and count as control characters.
        for (unsigned char c : raw) {
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return fail("a control character");
        }
        const std::string content = Trimmed(raw);
        if (line == 1) {
            if (content == kHeader)
                continue;
            if (content.compare(0, 19, "fringecal-settings ") == 0)
                return fail("settings version " + content.substr(19) + "; version 1 is read");
            if (content.compare(0, 10, "fringecal-") == 0)
                return fail("a " + content.substr(0, content.find(' ')) + " file, not settings");
            return fail("not a settings file (it starts with \"fringecal-settings 1\")");
        }
        // A '#' opens a comment only at the start of a line; after a value it belongs to the
        // value.
        if (content.empty() || content[0] == '#')
            continue;
        const std::string::size_type space = content.find_first_of(" \t");
        if (space == std::string::npos)
            return fail("expected \"KEY VALUE\"");
        const std::string key = content.substr(0, space);
        // The value is the whole rest of the line, so paths may contain spaces: "table my
        // table.cof" gives "my table.cof".
        const std::string value = Trimmed(content.substr(space + 1));
        for (const std::string& k : seen) {
            if (k == key)
                return fail(key + " is given twice");
        }
        seen.push_back(key);
        bool known = false;
        for (const NumberKey& number : kNumbers) {
            if (key != number.name)
                continue;
            known = true;
            if (!WholeNumber(value, number.low, number.high, &(parsed.*number.field)))
                return fail(key + " must be a whole number from " + std::to_string(number.low) +
                            " to " + std::to_string(number.high) + ", not \"" + value + "\"");
        }
        if (key == "table" || key == "folder") {
            known = true;
            if (value.empty())
                return fail(key + " is empty");
            (key == "table" ? parsed.table : parsed.folder) = value;
        }
        if (!known)
            return fail("unknown setting \"" + key + "\"");
    }
    if (line < 1 || text.empty()) {
        line = 1;
        return fail("not a settings file (it starts with \"fringecal-settings 1\")");
    }
    *settings = parsed;
    return true;
}

// Its own open and read rather than platform/regularinput's: this library is
// built for Windows too, where that one is not.
bool Read(const std::string& path, Settings* settings, std::string* error) {
#if defined(_WIN32)
    const int fd = lowio::OpenRead(path.c_str());
#else
    // Without O_NONBLOCK, opening a pipe that has no writer would wait here, before its type can
    // be checked.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    unsigned long long size = 0;
    if (!lowio::RegularFileSize(fd, &size)) {
        lowio::Close(fd);
        *error = path + " is not a regular file";
        return false;
    }
    // Checked before the buffer is allocated, so the file's size cannot decide how much memory is
    // taken.
    if (size > kLargestFile) {
        lowio::Close(fd);
        *error = path + ", line 1: longer than a settings file can be (" +
                 std::to_string(kLargestFile) + " bytes)";
        return false;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const long n = lowio::Read(fd, &text[done], static_cast<unsigned>(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    lowio::Close(fd);
    // If the file became shorter after its size was taken, the rest of the buffer is still NUL
    // bytes, which Parse would refuse as control characters.
    text.resize(done);
    return Parse(text, path, settings, error);
}

std::string Format(const Settings& settings) {
    std::string text = std::string(kHeader) + "\n";
    if (!settings.folder.empty())
        text += "folder " + settings.folder + "\n";
    for (const NumberKey& number : kNumbers) {
        // A 0 was not given and must get no line, since Parse would refuse "width 0".
        if (settings.*number.field != 0)
            text += std::string(number.name) + " " + std::to_string(settings.*number.field) + "\n";
    }
    if (!settings.table.empty())
        text += "table " + settings.table + "\n";
    return text;
}

}  // namespace settingsfile
