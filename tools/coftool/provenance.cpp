/*
 * Renders one Provenance record either as a JSON object or as plain text lines, and computes the
 * table checksum that such a record carries. Both forms print the checksum through Hex and leave
 * the table out when its path is empty; only the text form passes through Line.
 */
#include "provenance.h"

#include <cstdio>

#include "cli.h"
#include "uncertaintymodel.h"

namespace coftool {

namespace {

// Pads to eight digits, so 0x1a2b gives 00001a2b.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

// A newline inside a path or setting would otherwise split one entry into two lines. The unsigned
// cast keeps bytes from 0x80 up, such as UTF-8 text, from counting as negative and being blanked.
std::string Line(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return text;
}

}  // namespace

std::uint32_t TableChecksum(const tablebuilder::coefficientfile::Table& table) {
    // One CRC-32 of a table for every record that names one (the uncertainty
    // model and the drift history as well).
    return uncertainty::TableChecksum(table);
}

std::uint32_t TableChecksum(const tablebuilder::coefficientfile::Table& table,
                            const float* coefficients) {
    // The same pointer means the matrices are already in the table, so no copy is needed.
    if (coefficients == table.values.data())
        return TableChecksum(table);
    // A table whose matrices are elsewhere (a mapped file's): the same sum
    // over a copy of them.
    tablebuilder::coefficientfile::Table copy;
    copy.header = table.header;
    // coefficients must point to at least MatrixElements() * MatrixCount() floats, the sizes being
    // those of the table passed in.
    copy.values.assign(coefficients,
                       coefficients + table.MatrixElements() *
                                          static_cast<std::size_t>(table.MatrixCount()));
    return TableChecksum(copy);
}

std::string ProvenanceJson(const Provenance& p) {
    std::string json = "{\"kind\": \"fringecal-provenance\", \"version\": 1, \"tool\": " +
                       JsonString(std::string("coftool ") + CALIB_VERSION) +
                       ", \"command\": " + JsonString(p.command);
    if (!p.table.empty()) {
        json += ", \"table\": " + JsonString(p.table) + ", \"table_crc32\": \"" +
                Hex(p.tableCrc32) + "\"";
    }
    json += ", \"settings\": {";
    for (std::size_t i = 0; i < p.settings.size(); ++i) {
        json += std::string(i ? ", " : "") + JsonString(p.settings[i].first) + ": " +
                JsonString(p.settings[i].second);
    }
    // The first brace closes settings, which is written even when empty, and the second closes the
    // record.
    return json + "}}";
}

std::vector<std::string> ProvenanceLines(const Provenance& p) {
    std::vector<std::string> lines = {Line(std::string("made by coftool ") + CALIB_VERSION + " " +
                                           p.command)};
    if (!p.table.empty())
        lines.push_back(Line("table " + p.table + " crc32 " + Hex(p.tableCrc32)));
    for (const auto& [key, value] : p.settings)
        lines.push_back(Line(key + " " + value));
    return lines;
}

}  // namespace coftool
