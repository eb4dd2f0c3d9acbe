/*
 * Converts between an in-memory array and a .npy file. Writing checks the data size against the
 * shape, builds the header dictionary as text, pads it and hands prefix, header and data to
 * replacefile in that order. Reading goes the other way: it takes the prefix, picks the three
 * dictionary values out of the header by text search, and works out the expected byte count. It
 * allocates the data only once that count equals what is left in the file. Both directions share
 * the type sizes, and a failed read leaves the caller's array as it was.
 */
#include "npy.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "common.h"
#include "replacefile.h"

namespace npy {

namespace {

const unsigned char kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

using common::Fail;
using common::File;

// Finds the value text of 'key' in the header dictionary.
bool FindValue(const std::string& header, const std::string& key, std::string* value) {
    // The key is searched for with its single quotes, the way Write spells it, so a key in double
    // quotes is not found.
    std::string quoted = "'" + key + "'";
    std::size_t at = header.find(quoted);
    if (at == std::string::npos)
        return false;
    at = header.find(':', at + quoted.size());
    if (at == std::string::npos)
        return false;
    ++at;
    while (at < header.size() && header[at] == ' ')
        ++at;
    std::size_t end = at;
    // The value takes one of three forms. A quoted string is returned without its quotes, a
    // parenthesised tuple with its parentheses, which Read checks for, and anything else as bare
    // text.
    if (end < header.size() && (header[end] == '\'' || header[end] == '"')) {
        char quote = header[end];
        end = header.find(quote, end + 1);
        if (end == std::string::npos)
            return false;
        *value = header.substr(at + 1, end - at - 1);
    } else if (end < header.size() && header[end] == '(') {
        end = header.find(')', end);
        if (end == std::string::npos)
            return false;
        *value = header.substr(at, end - at + 1);
    } else {
        // A bare value such as True ends at the next comma or closing brace, and trailing spaces
        // are then dropped so that it can be compared exactly.
        while (end < header.size() && header[end] != ',' && header[end] != '}')
            ++end;
        *value = header.substr(at, end - at);
        while (!value->empty() && value->back() == ' ')
            value->pop_back();
    }
    return true;
}

}  // namespace

// Write and Read both size the data with this, so a new type needs its case here as well as in
// Descr and in Read's list of type strings.
std::size_t ElementSize(DType type) {
    switch (type) {
        case DType::Float32:
            return 4;
        case DType::Float64:
            return 8;
        case DType::Complex128:
            return 16;
        case DType::Uint8:
        case DType::Bool:
            return 1;
    }
    return 1;
}

// The leading < marks little-endian elements and | marks types for which byte order has no
// meaning. The data bytes are written as they are, so they must already be in that order.
const char* Descr(DType type) {
    switch (type) {
        case DType::Float32:
            return "<f4";
        case DType::Float64:
            return "<f8";
        case DType::Complex128:
            return "<c16";
        case DType::Uint8:
            return "|u1";
        case DType::Bool:
            return "|b1";
    }
    return "|u1";
}

std::size_t Array::ElementCount() const {
    // Starting at 1 makes an empty shape, a scalar, count as one element, while a zero dimension
    // makes the whole count 0.
    std::size_t count = 1;
    for (std::size_t d : shape)
        count *= d;
    return count;
}

bool Write(const std::string& path, const Array& array, std::string* error) {
    // A mismatch would produce a file whose header and length disagree, which Read refuses.
    if (array.data.size() != array.ElementCount() * ElementSize(array.type)) {
        return Fail(error, "internal error: data size does not match the shape");
    }
    std::string shape = "(";
    for (std::size_t i = 0; i < array.shape.size(); ++i) {
        shape += std::to_string(array.shape[i]);
        // A single dimension needs the trailing comma of a Python one-element tuple: {5} becomes
        // (5,), {3, 4} becomes (3, 4) and an empty shape becomes ().
        if (array.shape.size() == 1 || i + 1 < array.shape.size())
            shape += ",";
        if (i + 1 < array.shape.size())
            shape += " ";
    }
    shape += ")";
    std::string header = std::string("{'descr': '") + Descr(array.type) +
                         "', 'fortran_order': " + (array.fortranOrder ? "True" : "False") +
                         ", 'shape': " + shape + ", }";
    // Magic (6) + version (2) + length (2) + header + newline, padded to 64 bytes.
    std::size_t total = 10 + header.size() + 1;
    // Rounds up to a multiple of 64 so that the data starts on such a boundary. A float64 array of
    // shape (3, 4) in C order has a 59-character dictionary, so total is 70, padded is 128, and 58
    // spaces go in before the newline.
    std::size_t padded = (total + 63) / 64 * 64;
    header.append(padded - total, ' ');
    header.push_back('\n');

    unsigned char prefix[10];
    std::memcpy(prefix, kMagic, 6);
    prefix[6] = 1;
    prefix[7] = 0;
    // The length covers the dictionary, the padding and the newline but not the ten prefix bytes.
    // In the (3, 4) example it is 118, stored low byte first.
    prefix[8] = static_cast<unsigned char>(header.size() & 0xff);
    prefix[9] = static_cast<unsigned char>(header.size() >> 8);
    // Written whole through a new file that replaces path, never through a
    // link planted at path, so that no half-written file is ever left.
    std::string why;
    const bool ok = replacefile::Save(
        path.c_str(), replacefile::OutputFileOptions(),
        [&](replacefile::Output& out) {
            // The && chain keeps the three pieces in file order and stops at the first one that
            // fails.
            return out.Write(prefix, sizeof prefix) && out.Write(header.data(), header.size()) &&
                   out.Write(array.data.data(), array.data.size());
        },
        &why);
    if (!ok) {
        return Fail(error, why);
    }
    return true;
}

bool Read(const std::string& path, Array* array, std::string* error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return Fail(error, "cannot open " + path);
    unsigned char prefix[10];
    // Eight bytes cover the magic and the two version bytes. The length field comes after them,
    // and its width depends on the version.
    if (std::fread(prefix, 1, 8, file.get()) != 8 || std::memcmp(prefix, kMagic, 6) != 0) {
        return Fail(error, path + " is not a .npy file");
    }
    std::size_t headerLength = 0;
    if (prefix[6] == 1) {
        if (std::fread(prefix + 8, 1, 2, file.get()) != 2)
            return Fail(error, path + ": truncated");
        // Version 1 has a two-byte length, so it cannot exceed 65535 and needs no cap; versions 2
        // and 3 use four bytes.
        headerLength = prefix[8] | static_cast<std::size_t>(prefix[9]) << 8;
    } else if (prefix[6] == 2 || prefix[6] == 3) {
        unsigned char len[4];
        if (std::fread(len, 1, 4, file.get()) != 4)
            return Fail(error, path + ": truncated");
        headerLength = len[0] | static_cast<std::size_t>(len[1]) << 8 |
                       static_cast<std::size_t>(len[2]) << 16 |
                       static_cast<std::size_t>(len[3]) << 24;
        // The cap of 1 MiB is applied before the header string is allocated, so a damaged length
        // field cannot ask for gigabytes.
        if (headerLength > (1u << 20))
            return Fail(error, path + ": header too long");
    } else {
        return Fail(error, path + ": unsupported .npy version");
    }
    std::string header(headerLength, '\0');
    if (std::fread(&header[0], 1, headerLength, file.get()) != headerLength) {
        return Fail(error, path + ": truncated header");
    }
    std::string descr, order, shapeText;
    if (!FindValue(header, "descr", &descr) || !FindValue(header, "fortran_order", &order) ||
        !FindValue(header, "shape", &shapeText)) {
        return Fail(error, path + ": malformed .npy header");
    }
    // Everything is collected in a local array and moved to the caller only at the end, so no
    // error path leaves *array half filled.
    Array result;
    if (descr == "<f4") {
        result.type = DType::Float32;
    } else if (descr == "<f8") {
        result.type = DType::Float64;
    } else if (descr == "<c16") {
        // Both spellings are accepted because byte order makes no difference to one-byte elements.
        result.type = DType::Complex128;
    } else if (descr == "|u1" || descr == "<u1") {
        result.type = DType::Uint8;
    } else if (descr == "|b1") {
        result.type = DType::Bool;
    } else {
        return Fail(error, path + ": unsupported element type " + descr);
    }
    if (order == "True") {
        result.fortranOrder = true;
    } else if (order != "False") {
        return Fail(error, path + ": malformed fortran_order");
    }
    // The minimum size of 2 also keeps the size() - 1 bounds in the loop below from wrapping
    // around.
    if (shapeText.size() < 2 || shapeText.front() != '(' || shapeText.back() != ')') {
        return Fail(error, path + ": malformed shape");
    }
    // For "()" the loop adds no dimension and count stays 1, which matches ElementCount.
    std::size_t count = 1;
    const std::size_t maxBytes = std::numeric_limits<std::size_t>::max() / 2;
    std::size_t pos = 1;
    while (pos < shapeText.size() - 1) {
        // Skipping separators here lets "(5,)" end cleanly: after the 5 the comma is passed, the
        // closing parenthesis is reached and the loop stops with one dimension.
        while (pos < shapeText.size() - 1 && (shapeText[pos] == ' ' || shapeText[pos] == ','))
            ++pos;
        if (pos >= shapeText.size() - 1)
            break;
        std::size_t value = 0;
        bool digits = false;
        while (pos < shapeText.size() - 1 && shapeText[pos] >= '0' && shapeText[pos] <= '9') {
            std::size_t digit = static_cast<std::size_t>(shapeText[pos] - '0');
            // Tested before the multiplication, because an unsigned overflow would wrap silently
            // and could make a huge dimension look small.
            if (value > (maxBytes - digit) / 10)
                return Fail(error, path + ": shape too large");
            value = value * 10 + digit;
            digits = true;
            ++pos;
        }
        // A character that is neither digit nor separator, such as a minus sign, stops here.
        // Without this check pos would not advance and the loop would never end.
        if (!digits)
            return Fail(error, path + ": malformed shape");
        // The test for 0 avoids a division by zero. A zero dimension is legal and makes the
        // expected data empty.
        if (value != 0 && count > maxBytes / value)
            return Fail(error, path + ": shape too large");
        count *= value;
        result.shape.push_back(value);
    }
    std::size_t elementSize = ElementSize(result.type);
    if (count > maxBytes / elementSize)
        return Fail(error, path + ": shape too large");
    std::size_t bytes = count * elementSize;

    // Compare with the file's length before allocating anything from the header.
    long start = std::ftell(file.get());
    if (start < 0 || std::fseek(file.get(), 0, SEEK_END) != 0) {
        return Fail(error, path + ": cannot determine its length");
    }
    long end = std::ftell(file.get());
    // The position after the header is the start of the data, so the rest of the file must match
    // exactly; extra bytes are refused as well as missing ones. A (3, 4) float64 array needs 96
    // bytes.
    if (end < start || static_cast<unsigned long>(end - start) != bytes) {
        return Fail(error, path + ": length does not match its header");
    }
    // Measuring left the position at the end of the file, so it must go back before the data is
    // read.
    std::fseek(file.get(), start, SEEK_SET);
    result.data.resize(bytes);
    if (bytes > 0 && std::fread(result.data.data(), 1, bytes, file.get()) != bytes) {
        return Fail(error, path + ": truncated data");
    }
    *array = std::move(result);
    return true;
}

}  // namespace npy
