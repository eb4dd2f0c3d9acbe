// Where a height map, point cloud or quality report came from: the tool and
// command, the table (its name and the CRC-32 of its content) and the
// settings, recorded in the file wherever its format has room (a TIFF's image
// description, PLY comments, a JSON field; a .npy file has none).
#ifndef CALIB_TOOLS_COFTOOL_PROVENANCE_H
#define CALIB_TOOLS_COFTOOL_PROVENANCE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coefficientfile.h"

namespace coftool {

// zlib's CRC-32 of a table's content as Mirelund writes it: the 24-byte header
// and the matrices (the file's CRC-32 when it has no trailing bytes).
std::uint32_t TableChecksum(const tablebuilder::coefficientfile::Table& table);
// The same for a table whose matrices are at coefficients (a mapped file's).
std::uint32_t TableChecksum(const tablebuilder::coefficientfile::Table& table,
                            const float* coefficients);

struct Provenance {
    std::string command;  // "apply", "validate", ...
    std::string table;    // the table's path, or empty
    std::uint32_t tableCrc32 = 0;
    // Settings and inputs in the order given: ("phase", "scene.npy"), ...
    std::vector<std::pair<std::string, std::string>> settings;
};

// {"kind": "fringecal-provenance", "version": 1, "tool": "coftool VERSION",
//  "command": ..., "table": ..., "table_crc32": "xxxxxxxx", "settings": {...}}
std::string ProvenanceJson(const Provenance& p);

// The same as lines of text ("made by coftool VERSION apply", "table PATH
// crc32 xxxxxxxx", "phase scene.npy", ...), for PLY comments; control
// characters become spaces.
std::vector<std::string> ProvenanceLines(const Provenance& p);

}  // namespace coftool

#endif
