/*
 * Converts between a coefficient file's bytes and its header and floats in memory. Reading goes
 * from the 24 header bytes through validation to the announced length, and the value array is
 * sized once the real file length is known to cover it. Writing checks the sizes, builds the whole
 * file in memory and stores it with one call. The byte helpers fix the order to little-endian
 * whatever the host uses, and a failed read leaves the caller's table untouched.
 */
#include "coffile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <sys/stat.h>

namespace coftool {

namespace {

// Lets ReadCof and WriteCof return early without leaking the stream. The result of fclose is
// dropped here, so WriteCof closes its stream itself.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns false in every case, so a caller can report and leave in one statement; error may be
// null when the text is not wanted.
bool Fail(std::string* error, const std::string& text) {
    if (error)
        *error = text;
    return false;
}

std::int32_t GetInt32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift, since p[3] << 24 in int would overflow
    // from 0x80 on. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    std::uint32_t u = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                      static_cast<std::uint32_t>(p[2]) << 16 |
                      static_cast<std::uint32_t>(p[3]) << 24;
    std::int32_t v;
    std::memcpy(&v, &u, 4);
    return v;
}

void PutInt32(std::int32_t v, unsigned char* p) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(u >> (8 * i));
}

float GetFloat(const unsigned char* p) {
    // The bits are copied, not converted as a number: the integer 0x3F800000 becomes 1.0f.
    std::int32_t bits = GetInt32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

void PutFloat(float f, unsigned char* p) {
    std::int32_t bits;
    std::memcpy(&bits, &f, 4);
    PutInt32(bits, p);
}

}  // namespace

bool DecodeCofHeader(const unsigned char* bytes, CofHeader* header, std::uint64_t* contentBytes,
                     std::string* error) {
    // bytes must hold at least kCofHeaderSize bytes; the length is the caller's to check. The
    // outputs are set only after all tests have passed.
    if (bytes[0] != 'C' || bytes[1] != 'O' || bytes[2] != 'F') {
        return Fail(error, "not a coefficient file (it does not start with \"COF\")");
    }
    CofHeader h;
    // Kept but not checked, so a header that is decoded and encoded again has the same fourth
    // byte.
    h.padding = bytes[3];
    h.version = GetInt32(bytes + 4);
    h.matrixCount = GetInt32(bytes + 8);
    h.width = GetInt32(bytes + 12);
    h.height = GetInt32(bytes + 16);
    h.elementSize = GetInt32(bytes + 20);
    if (h.version != kCofVersion) {
        return Fail(error, "unsupported coefficient file version " + std::to_string(h.version) +
                               " (expected 1)");
    }
    if (h.elementSize != kCofElementSize) {
        return Fail(error,
                    "unsupported element size " + std::to_string(h.elementSize) + " (expected 4)");
    }
    if (h.matrixCount < 0 || h.width < 0 || h.height < 0) {
        return Fail(error, "negative size in header (matrixCount " + std::to_string(h.matrixCount) +
                               ", width " + std::to_string(h.width) + ", height " +
                               std::to_string(h.height) + ")");
    }
    // Matrices without elements take no room, so the file's length cannot
    // bound their count: a count beyond any calibration's order makes the
    // file unusable rather than a list of millions of empty matrices.
    if (h.matrixCount > kCofMostMatrices) {
        return Fail(error, "matrixCount " + std::to_string(h.matrixCount) +
                               " is more than a coefficient file holds (at most " +
                               std::to_string(kCofMostMatrices) + "): the file is not usable");
    }
    // Each factor is below 2^31, so check the running product against what
    // this process could ever hold.
    const std::uint64_t limit = std::min<std::uint64_t>(std::numeric_limits<std::size_t>::max() / 8,
                                                        std::uint64_t(1) << 60);
    std::uint64_t elements = static_cast<std::uint64_t>(h.width);
    for (std::uint64_t factor :
         {static_cast<std::uint64_t>(h.height), static_cast<std::uint64_t>(h.matrixCount)}) {
        // Dividing the limit keeps the test itself from overflowing. With a limit of 2^60, width
        // and height of 2^30 each reach exactly 2^60 and pass; a matrixCount of 2 then fails, as
        // 2^60 > 2^59. A zero factor skips the division and makes the product 0.
        if (factor != 0 && elements > limit / factor) {
            return Fail(error, "header sizes overflow (matrixCount " +
                                   std::to_string(h.matrixCount) + ", width " +
                                   std::to_string(h.width) + ", height " +
                                   std::to_string(h.height) + ")");
        }
        elements *= factor;
    }
    *header = h;
    *contentBytes = kCofHeaderSize + 4 * elements;
    return true;
}

void EncodeCofHeader(const CofHeader& header, unsigned char* bytes) {
    bytes[0] = 'C';
    bytes[1] = 'O';
    bytes[2] = 'F';
    bytes[3] = header.padding;
    PutInt32(header.version, bytes + 4);
    PutInt32(header.matrixCount, bytes + 8);
    PutInt32(header.width, bytes + 12);
    PutInt32(header.height, bytes + 16);
    PutInt32(header.elementSize, bytes + 20);
}

bool ReadCof(const std::string& path, CoefficientTable* table, std::string* error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
    struct stat info;
    // fstat asks the opened stream, not the path, so the length belongs to the same file that is
    // read below.
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Fail(error, path + " is not a regular file");
    }
    const std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
    unsigned char bytes[kCofHeaderSize];
    if (length < kCofHeaderSize ||
        std::fread(bytes, 1, kCofHeaderSize, file.get()) != kCofHeaderSize) {
        return Fail(error, path + ": too short for a coefficient file (" + std::to_string(length) +
                               " bytes, the header alone has 24)");
    }
    CoefficientTable result;
    std::uint64_t content = 0;
    std::string why;
    if (!DecodeCofHeader(bytes, &result.header, &content, &why)) {
        return Fail(error, path + ": " + why);
    }
    // This bounds the allocation below by the file's real size. Two matrices of 3 x 4 need 24 + 4
    // * 24 = 120 bytes; a file of 130 passes with 10 trailing bytes.
    if (length < content) {
        return Fail(error, path + ": file is " + std::to_string(length) +
                               " bytes long but its header (" +
                               std::to_string(result.header.matrixCount) + " matrices of " +
                               std::to_string(result.header.width) + " x " +
                               std::to_string(result.header.height) + ") needs " +
                               std::to_string(content) + " bytes");
    }
    result.fileBytes = length;
    result.trailingBytes = length - content;
    const std::size_t count = static_cast<std::size_t>((content - kCofHeaderSize) / 4);
    result.values.resize(count);
    // Decoded a block at a time, so the file's bytes are never held twice.
    std::vector<unsigned char> block(std::min<std::size_t>(count, 1 << 18) * 4);
    for (std::size_t done = 0; done < count;) {
        // A block holds at most 262144 floats; 300000 values are read as 262144 and then 37856.
        const std::size_t n = std::min(count - done, block.size() / 4);
        if (std::fread(block.data(), 4, n, file.get()) != n) {
            return Fail(error, path + ": read error");
        }
        for (std::size_t i = 0; i < n; ++i)
            result.values[done + i] = GetFloat(&block[4 * i]);
        done += n;
    }
    *table = std::move(result);
    return true;
}

bool WriteCof(const std::string& path, const CofHeader& header, const std::vector<float>& values,
              std::string* error) {
    // Negative sizes are tested first, because the casts would turn them into huge unsigned
    // numbers.
    if (header.matrixCount < 0 || header.width < 0 || header.height < 0 ||
        values.size() != static_cast<std::size_t>(header.matrixCount) *
                             static_cast<std::size_t>(header.width) *
                             static_cast<std::size_t>(header.height)) {
        return Fail(error, "internal error: the values do not match the header's sizes");
    }
    std::vector<unsigned char> bytes(kCofHeaderSize + 4 * values.size());
    EncodeCofHeader(header, bytes.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PutFloat(values[i], &bytes[kCofHeaderSize + 4 * i]);
    }
    File file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return Fail(error, "cannot create " + path + ": " + std::strerror(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // fclose flushes buffered bytes, so its result counts as much as that of fwrite. Standing left
    // of && it runs even after a failed write, and release() keeps FileCloser from closing the
    // stream a second time.
    ok = std::fclose(file.release()) == 0 && ok;
    if (!ok) {
        // A failed save leaves no truncated table at path.
        std::remove(path.c_str());
        return Fail(error, "cannot write " + path);
    }
    return true;
}

}  // namespace coftool
