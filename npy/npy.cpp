#include "npy.h"

#include <cstdio>
#include <cstring>
#include <vector>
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
        while (end < header.size() && header[end] != ',' && header[end] != '}')
            ++end;
        *value = header.substr(at, end - at);
        while (!value->empty() && value->back() == ' ')
            value->pop_back();
    }
    return true;
}

}  // namespace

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
    std::size_t count = 1;
    for (std::size_t d : shape)
        count *= d;
    return count;
}

std::string EncodeHeader(const Array& array) {
    std::string shape = "(";
    for (std::size_t i = 0; i < array.shape.size(); ++i) {
        shape += std::to_string(array.shape[i]);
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
    std::size_t padded = (total + 63) / 64 * 64;
    header.append(padded - total, ' ');
    header.push_back('\n');
    std::string prefix(10, '\0');
    std::memcpy(&prefix[0], kMagic, 6);
    prefix[6] = 1;
    prefix[7] = 0;
    prefix[8] = static_cast<char>(header.size() & 0xff);
    prefix[9] = static_cast<char>(header.size() >> 8);
    return prefix + header;
}

bool Write(const std::string& path, const Array& array, std::string* error) {
    if (array.data.size() != array.ElementCount() * ElementSize(array.type)) {
        return Fail(error, "internal error: data size does not match the shape");
    }
    const std::string header = EncodeHeader(array);
    // Written whole through a new file that replaces path, never through a
    // link planted at path, so that no half-written file is ever left.
    std::string why;
    const bool ok = replacefile::Save(
        path.c_str(), replacefile::OutputFileOptions(),
        [&](replacefile::Output& out) {
            return out.Write(header.data(), header.size()) &&
                   out.Write(array.data.data(), array.data.size());
        },
        &why);
    if (!ok) {
        return Fail(error, why);
    }
    return true;
}

bool DecodeHeader(const unsigned char* bytes, std::size_t available, std::uint64_t fileBytes,
                  const std::string& path, Array* array, std::size_t* dataOffset,
                  std::string* error) {
    if (available < 8 || std::memcmp(bytes, kMagic, 6) != 0) {
        return Fail(error, path + " is not a .npy file");
    }
    std::size_t headerLength = 0;
    std::size_t start = 0;
    if (bytes[6] == 1) {
        if (available < 10)
            return Fail(error, path + ": truncated");
        headerLength = bytes[8] | static_cast<std::size_t>(bytes[9]) << 8;
        start = 10;
    } else if (bytes[6] == 2 || bytes[6] == 3) {
        if (available < 12)
            return Fail(error, path + ": truncated");
        headerLength = bytes[8] | static_cast<std::size_t>(bytes[9]) << 8 |
                       static_cast<std::size_t>(bytes[10]) << 16 |
                       static_cast<std::size_t>(bytes[11]) << 24;
        if (headerLength > kMostHeaderBytes)
            return Fail(error, path + ": header too long");
        start = 12;
    } else {
        return Fail(error, path + ": unsupported .npy version");
    }
    if (available - start < headerLength) {
        return Fail(error, path + ": truncated header");
    }
    const std::string header(reinterpret_cast<const char*>(bytes) + start, headerLength);
    std::string descr, order, shapeText;
    if (!FindValue(header, "descr", &descr) || !FindValue(header, "fortran_order", &order) ||
        !FindValue(header, "shape", &shapeText)) {
        return Fail(error, path + ": malformed .npy header");
    }
    Array result;
    if (descr == "<f4") {
        result.type = DType::Float32;
    } else if (descr == "<f8") {
        result.type = DType::Float64;
    } else if (descr == "<c16") {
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
    if (shapeText.size() < 2 || shapeText.front() != '(' || shapeText.back() != ')') {
        return Fail(error, path + ": malformed shape");
    }
    std::size_t count = 1;
    const std::size_t maxBytes = std::numeric_limits<std::size_t>::max() / 2;
    std::size_t pos = 1;
    while (pos < shapeText.size() - 1) {
        while (pos < shapeText.size() - 1 && (shapeText[pos] == ' ' || shapeText[pos] == ','))
            ++pos;
        if (pos >= shapeText.size() - 1)
            break;
        std::size_t value = 0;
        bool digits = false;
        while (pos < shapeText.size() - 1 && shapeText[pos] >= '0' && shapeText[pos] <= '9') {
            std::size_t digit = static_cast<std::size_t>(shapeText[pos] - '0');
            if (value > (maxBytes - digit) / 10)
                return Fail(error, path + ": shape too large");
            value = value * 10 + digit;
            digits = true;
            ++pos;
        }
        if (!digits)
            return Fail(error, path + ": malformed shape");
        if (value != 0 && count > maxBytes / value)
            return Fail(error, path + ": shape too large");
        count *= value;
        result.shape.push_back(value);
    }
    std::size_t elementSize = ElementSize(result.type);
    if (count > maxBytes / elementSize)
        return Fail(error, path + ": shape too large");
    // Compared with the file's length before anything is allocated from the header.
    const std::size_t offset = start + headerLength;
    if (fileBytes < offset || fileBytes - offset != count * elementSize) {
        return Fail(error, path + ": length does not match its header");
    }
    *array = std::move(result);
    *dataOffset = offset;
    return true;
}

bool Read(const std::string& path, Array* array, std::string* error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return Fail(error, "cannot open " + path);
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        return Fail(error, path + ": cannot determine its length");
    }
    const long end = std::ftell(file.get());
    if (end < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return Fail(error, path + ": cannot determine its length");
    }
    // The prefix and the header: at most 12 + kMostHeaderBytes bytes.
    std::vector<unsigned char> head(12);
    std::size_t got = std::fread(head.data(), 1, head.size(), file.get());
    if (got >= 10 && std::memcmp(head.data(), kMagic, 6) == 0) {
        std::size_t total = 10 + (head[8] | static_cast<std::size_t>(head[9]) << 8);
        if (head[6] != 1 && got >= 12) {
            const std::size_t length = head[8] | static_cast<std::size_t>(head[9]) << 8 |
                                       static_cast<std::size_t>(head[10]) << 16 |
                                       static_cast<std::size_t>(head[11]) << 24;
            total = length <= kMostHeaderBytes ? 12 + length : 0;
        }
        if (total > got) {
            head.resize(total);
            got += std::fread(head.data() + got, 1, total - got, file.get());
        }
    }
    Array result;
    std::size_t offset = 0;
    if (!DecodeHeader(head.data(), got, static_cast<std::uint64_t>(end), path, &result, &offset,
                      error)) {
        return false;
    }
    if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        return Fail(error, path + ": truncated data");
    }
    result.data.resize(static_cast<std::size_t>(end) - offset);
    if (!result.data.empty() &&
        std::fread(result.data.data(), 1, result.data.size(), file.get()) != result.data.size()) {
        return Fail(error, path + ": truncated data");
    }
    *array = std::move(result);
    return true;
}

}  // namespace npy
