/*
 * Makes the input of the coftool tests and takes apart the text that the tool prints. An exact
 * table is built in memory, written through the codec by WriteExactCof and WriteCof, and evaluated
 * by Height for the expected result. HeaderBytes goes round the codec and lays down raw bytes, so
 * that HostileFiles can announce sizes and versions that do not fit the contents. WriteExactCof
 * and WriteNpy use ASSERT, which leaves just the helper: the calling test runs on after a failure
 * unless it checks for one.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "npy.h"
#include "testsupport.h"

using namespace tablebuilder;

namespace coftest {

// Matrix k is the coefficient of the k-th power of the phase. With order 2 at r = 3, c = 1 and
// phase 2 the elements are 0.25 and 0.75, so the height is 0.25 + 0.75 * 2 = 1.75.
double ExactTable::Height(int r, int c, double phase) const {
    double sum = 0.0, power = 1.0;
    for (int k = 0; k < order; ++k) {
        sum += At(k, r, c) * power;
        power *= phase;
    }
    return sum;
}

ExactTable MakeExactTable(int order, int width, int height) {
    ExactTable t{order, width, height, {}};
    for (int k = 0; k < order; ++k) {
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                // The nesting of the loops gives the layout that At indexes: matrix, then row,
                // then column. Dividing by 8.0 and 4.0 keeps the fractions that integer division
                // would drop.
                t.values.push_back(static_cast<float>((k + 1) * (r - c) / 8.0 + k / 4.0));
            }
        }
    }
    return t;
}

std::vector<double> ExactPhases(int width, int height) {
    std::vector<double> phases;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c)
            phases.push_back((3 * r + 5 * c) % 9);
    }
    return phases;
}

// values is a copy because the codec takes pointers to non-const floats; they point into it and
// hold until this returns. It must contain matrixCount * width * height elements, which is not
// checked here.
bool WriteCof(const std::string& path, const coefficientfile::Header& header,
              std::vector<float> values, std::string* error) {
    const std::size_t elements =
        static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height);
    std::vector<float*> matrices;
    for (int k = 0; k < header.matrixCount; ++k) {
        matrices.push_back(values.data() + k * elements);
    }
    return coefficientfile::Write(path.c_str(), header, matrices, error);
}

void WriteExactCof(const std::string& path, const ExactTable& table) {
    coefficientfile::Header header;
    header.matrixCount = table.order;
    header.width = table.width;
    header.height = table.height;
    std::string error;
    ASSERT_TRUE(coftest::WriteCof(path, header, table.values, &error)) << error;
}

std::string HeaderBytes(std::int32_t version, std::int32_t count, std::int32_t width,
                        std::int32_t height, std::int32_t elementSize, const std::string& magic) {
    // The magic is cut or padded to three letters and closed by a zero byte. With five four-byte
    // fields the header is 24 bytes.
    std::string bytes = magic.substr(0, 3);
    bytes.resize(3, '\0');
    bytes.push_back('\0');
    for (std::int32_t v : {version, count, width, height, elementSize}) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        // Shifting puts the lowest byte first on any host: 30000, or 0x7530, becomes 30 75 00 00,
        // and -2 becomes fe ff ff ff.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(u >> (8 * i)));
    }
    return bytes;
}

void WriteNpy(const std::string& path, const std::vector<std::size_t>& shape,
              const std::vector<double>& values, const char* descr, bool fortranOrder) {
    npy::Array a;
    a.shape = shape;
    a.fortranOrder = fortranOrder;
    std::string d = descr;
    a.type = d == "<f8"   ? npy::DType::Float64
             : d == "<f4" ? npy::DType::Float32
             : d == "|b1" ? npy::DType::Bool
                          : npy::DType::Uint8;
    const std::size_t size = npy::ElementSize(a.type);
    a.data.resize(values.size() * size);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (a.type == npy::DType::Float64) {
            std::memcpy(&a.data[8 * i], &values[i], 8);
        } else if (a.type == npy::DType::Float32) {
            float f = static_cast<float>(values[i]);
            std::memcpy(&a.data[4 * i], &f, 4);
        } else {
            a.data[i] = static_cast<unsigned char>(values[i]);
        }
    }
    std::string error;
    ASSERT_TRUE(npy::Write(path, a, &error)) << error;
}

std::vector<HostileCase> HostileFiles() {
    // The zero elements of one 2 x 3 matrix, 24 bytes. With them a file has the full 48 bytes, so
    // a case with one wrong field is refused for that field and not for its length.
    const std::string body6(4 * 6, '\0');
    return {
        {"empty", "", "too short for a coefficient file (0 bytes"},
        {"header cut short", HeaderBytes(1, 0, 0, 0, 4).substr(0, 23), "too short"},
        {"wrong magic", HeaderBytes(1, 1, 2, 3, 4, "COG") + body6, "does not start with \"COF\""},
        {"lower-case magic", HeaderBytes(1, 1, 2, 3, 4, "cof") + body6, "does not start with"},
        {"version 2", HeaderBytes(2, 1, 2, 3, 4) + body6, "unsupported coefficient file version 2"},
        {"version 0", HeaderBytes(0, 1, 2, 3, 4) + body6, "version 0"},
        {"element size 8", HeaderBytes(1, 1, 2, 3, 8) + body6, "unsupported element size 8"},
        {"negative width", HeaderBytes(1, 1, -2, 3, 4) + body6, "negative size"},
        {"negative height", HeaderBytes(1, 1, 2, -3, 4) + body6, "negative size"},
        {"negative count", HeaderBytes(1, -1, 2, 3, 4) + body6, "negative size"},
        {"overflowing sizes", HeaderBytes(1, 3, 0x7fffffff, 0x7fffffff, 4),
         "header sizes overflow"},
        // Empty matrices take no room: only a cap on the count stops a header
        // alone from announcing two thousand million of them.
        {"countless empty matrices", HeaderBytes(1, 0x7fffffff, 0, 0, 4), "is not usable"},
        {"one matrix beyond the cap", HeaderBytes(1, 4097, 0, 5, 4), "at most 4096"},
        // 4 * 3 * 2^31 * 2^31 wraps to 0 in 64-bit arithmetic.
        {"sizes that wrap to zero", HeaderBytes(1, 4, 0x40000000, 0x40000000, 4),
         "header sizes overflow"},
        {"huge table in a small file", HeaderBytes(1, 3, 30000, 30000, 4),
         "is 24 bytes long but its header (3 matrices of 30000 x 30000) needs 10800000024 bytes"},
        {"one element missing", HeaderBytes(1, 1, 2, 3, 4) + body6.substr(4),
         "is 44 bytes long but its header (1 matrices of 2 x 3) needs 48 bytes"},
    };
}

std::string Coftool() {
    return testsupport::BinDir() + "/coftool";
}

std::string Field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The key must start the line and be followed by a space, so a longer word that begins
        // with it does not match. The first matching line wins.
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ' ') {
            std::size_t start = line.find_first_not_of(' ', key.size());
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return std::string();
}

std::vector<double> Numbers(const std::string& line) {
    std::istringstream in(line);
    std::vector<double> values;
    std::string word;
    // A word that does not start with a number makes stod throw, so stray text in a line fails the
    // test.
    while (in >> word)
        values.push_back(word == "nan" || word == "NaN" ? std::nan("") : std::stod(word));
    return values;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

}  // namespace coftest
