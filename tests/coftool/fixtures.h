// Small coefficient tables and maps shared by the coftool tests.
#ifndef CALIB_TESTS_COFTOOL_FIXTURES_H
#define CALIB_TESTS_COFTOOL_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "coefficientfile.h"
#include "maps.h"

namespace coftest {

// A table whose every element is a small multiple of 1/8, so that heights for
// integer phases up to 8 are exact in float32:
//   M_k[r][c] = (k + 1) * (r - c) / 8 + k / 4.
struct ExactTable {
    int order, width, height;
    std::vector<float> values;  // order matrices, row-major
    float At(int k, int r, int c) const { return values[(k * height + r) * width + c]; }
    // The exact height for phase at (r, c), in double.
    double Height(int r, int c, double phase) const;
};
ExactTable MakeExactTable(int order, int width, int height);

// Phases 0 ... 8 (integers) over the table, different at neighbouring pixels.
std::vector<double> ExactPhases(int width, int height);

void WriteExactCof(const std::string& path, const ExactTable& table);

// Writes a coefficient file of header's sizes from values, all matrices one
// after another, with the codec's Write.
bool WriteCof(const std::string& path, const tablebuilder::coefficientfile::Header& header,
              std::vector<float> values, std::string* error);

// A little-endian header with the given fields (magic "COF" unless given).
std::string HeaderBytes(std::int32_t version, std::int32_t count, std::int32_t width,
                        std::int32_t height, std::int32_t elementSize,
                        const std::string& magic = "COF");

// .npy writers for test input: float64 / float32 / uint8 / bool arrays.
void WriteNpy(const std::string& path, const std::vector<std::size_t>& shape,
              const std::vector<double>& values, const char* descr = "<f8",
              bool fortranOrder = false);

// Coefficient files that no reader may trust, each with the part of the
// message that says why.
struct HostileCase {
    const char* name;
    std::string bytes;
    const char* message;
};
std::vector<HostileCase> HostileFiles();

std::string Coftool();  // path of the coftool program

// Value of "key   value" lines that coftool prints.
std::string Field(const std::string& text, const std::string& key);

// The numbers of a line that a reader printed ("nan" and "NaN" included), and
// the lines of a text.
std::vector<double> Numbers(const std::string& line);
std::vector<std::string> Lines(const std::string& text);

}  // namespace coftest

#endif
