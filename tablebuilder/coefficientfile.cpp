#include "coefficientfile.h"

#include <cstring>

#include "replacefile.h"

namespace coefficientfile {

namespace {

void PutInt32(unsigned char* out, std::int32_t value) {
    const std::uint32_t bits = static_cast<std::uint32_t>(value);
    out[0] = static_cast<unsigned char>(bits & 0xFFu);
    out[1] = static_cast<unsigned char>((bits >> 8) & 0xFFu);
    out[2] = static_cast<unsigned char>((bits >> 16) & 0xFFu);
    out[3] = static_cast<unsigned char>((bits >> 24) & 0xFFu);
}

std::int32_t GetInt32(const unsigned char* in) {
    const std::uint32_t bits =
        static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
        (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
    return static_cast<std::int32_t>(bits);
}

bool HostIsLittleEndian() {
    const std::uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Writes count floats as little-endian IEEE singles.
bool WriteFloats(replacefile::Output& out, const float* values, std::size_t count) {
    if (HostIsLittleEndian()) {
        return out.Write(values, count * sizeof(float));
    }
    unsigned char buffer[4096];
    const std::size_t perChunk = sizeof buffer / 4;
    for (std::size_t start = 0; start < count; start += perChunk) {
        const std::size_t n = count - start < perChunk ? count - start : perChunk;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &values[start + i], 4);
            PutInt32(&buffer[4 * i], static_cast<std::int32_t>(bits));
        }
        if (!out.Write(buffer, 4 * n)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void EncodeHeader(const Header& header, unsigned char bytes[kHeaderSize]) {
    bytes[0] = 'C';
    bytes[1] = 'O';
    bytes[2] = 'F';
    bytes[3] = 0;
    PutInt32(&bytes[4], header.version);
    PutInt32(&bytes[8], header.matrixCount);
    PutInt32(&bytes[12], header.width);
    PutInt32(&bytes[16], header.height);
    PutInt32(&bytes[20], header.elementSize);
}

bool DecodeHeader(const unsigned char bytes[kHeaderSize], Header* header) {
    if (bytes[0] != 'C' || bytes[1] != 'O' || bytes[2] != 'F') {
        return false;
    }
    header->version = GetInt32(&bytes[4]);
    header->matrixCount = GetInt32(&bytes[8]);
    header->width = GetInt32(&bytes[12]);
    header->height = GetInt32(&bytes[16]);
    header->elementSize = GetInt32(&bytes[20]);
    return true;
}

bool Write(const char* path, const Header& header, const std::vector<float*>& matrices,
           std::string* error) {
    unsigned char bytes[kHeaderSize];
    EncodeHeader(header, bytes);
    const std::size_t elements =
        header.width > 0 && header.height > 0
            ? static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height)
            : 0;
    replacefile::Options options;
    options.newFileMode = kFileMode;
    return replacefile::Save(
        path, options,
        [&](replacefile::Output& out) {
            bool ok = out.Write(bytes, sizeof bytes);
            for (std::size_t k = 0; ok && k < matrices.size(); ++k) {
                ok = WriteFloats(out, matrices[k], elements);
            }
            return ok;
        },
        error);
}

}  // namespace coefficientfile
