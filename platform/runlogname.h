// The name of the run log that Mirelund writes beside a table: the table's
// path with its last three characters replaced by "err".  A table named
// without ".cof" gets a run log named by cutting its own name, which the
// front ends warn about.
#ifndef CALIB_PLATFORM_RUNLOGNAME_H
#define CALIB_PLATFORM_RUNLOGNAME_H

#include <cctype>
#include <string>

namespace runlogname {

inline std::string RunLogPath(const std::string& table) {
    return table.size() >= 3 ? table.substr(0, table.size() - 3) + "err" : "err";
}

// True when the table's name ends in ".cof", in any letter case.
inline bool EndsInCof(const std::string& table) {
    if (table.size() < 4)
        return false;
    std::string end = table.substr(table.size() - 4);
    for (char& c : end)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".cof";
}

}  // namespace runlogname

#endif
