#include "provenance.h"

#include <cstdio>

#include <zlib.h>

#include "cli.h"

namespace coftool {

namespace {

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

std::string Line(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return text;
}

}  // namespace

std::uint32_t TableChecksum(const tablebuilder::coefficientfile::Table& table) {
    unsigned char header[tablebuilder::coefficientfile::kHeaderSize];
    tablebuilder::coefficientfile::EncodeHeader(table.header, header);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, header, sizeof header);
    // The matrices in the file's little-endian order, in blocks that zlib's
    // length type holds.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table.values.data());
    std::size_t left = table.values.size() * sizeof(float);
    while (left > 0) {
        const uInt block = static_cast<uInt>(left < (1u << 30) ? left : (1u << 30));
        crc = crc32(crc, bytes, block);
        bytes += block;
        left -= block;
    }
    return static_cast<std::uint32_t>(crc);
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
