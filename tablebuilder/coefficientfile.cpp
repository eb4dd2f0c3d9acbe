/*
 * Reads and writes coefficient files: a 24-byte header, then the matrices one after another as
 * little-endian 32-bit floats. A Draft can put the matrices into a file while they are still being
 * calculated: Begin writes the header, RowsDone adds finished rows, and Write then uses the draft
 * if it matches what is to be saved, or drops it. Read checks the header against the file's real
 * length before it makes room for the values.
 */
#include "coefficientfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "common.h"
#include "replacefile.h"

namespace tablebuilder {

namespace coefficientfile {

using common::Fail;
using common::File;

namespace {

// Least significant byte first, whatever the host's order: 2448 is 0x990 and becomes 0x90, 0x09,
// 0, 0. The shifts work on the unsigned value so that negative numbers keep their two's complement
// bits.
void PutInt32(unsigned char* out, std::int32_t value) {
    const std::uint32_t bits = static_cast<std::uint32_t>(value);
    out[0] = static_cast<unsigned char>(bits & 0xFFu);
    out[1] = static_cast<unsigned char>((bits >> 8) & 0xFFu);
    out[2] = static_cast<unsigned char>((bits >> 16) & 0xFFu);
    out[3] = static_cast<unsigned char>((bits >> 24) & 0xFFu);
}

// The inverse of PutInt32. Each byte is widened before its shift; as a plain int, a byte of 0x80
// or more shifted by 24 would run into the sign bit.
std::int32_t GetInt32(const unsigned char* in) {
    const std::uint32_t bits =
        static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
        (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
    return static_cast<std::int32_t>(bits);
}

// Looks at the byte of a 1 that lies first in memory: it is 1 only where the least significant
// byte comes first.
bool HostIsLittleEndian() {
    const std::uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Writes count floats as little-endian IEEE singles.
bool WriteFloats(replacefile::Output& out, const float* values, std::size_t count) {
    // Memory already has the file's byte order here, so the values go out in one call without
    // conversion.
    if (HostIsLittleEndian()) {
        return out.Write(values, count * sizeof(float));
    }
    unsigned char buffer[4096];
    const std::size_t perChunk = sizeof buffer / 4;
    for (std::size_t start = 0; start < count; start += perChunk) {
        // The last chunk may be shorter: 2500 floats go out as 1024, 1024 and 452.
        const std::size_t n = count - start < perChunk ? count - start : perChunk;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t bits;
            // Copies the bit pattern; a cast would convert the value, and reading it through
            // another pointer type is undefined behaviour.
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

// The offsets must agree with DecodeHeader. The fourth byte carries the padding as it stands, so a
// header that is read and written again keeps it.
void EncodeHeader(const Header& header, unsigned char bytes[kHeaderSize]) {
    bytes[0] = 'C';
    bytes[1] = 'O';
    bytes[2] = 'F';
    bytes[3] = header.padding;
    PutInt32(&bytes[4], header.version);
    PutInt32(&bytes[8], header.matrixCount);
    PutInt32(&bytes[12], header.width);
    PutInt32(&bytes[16], header.height);
    PutInt32(&bytes[20], header.elementSize);
}

bool DecodeHeader(const unsigned char bytes[kHeaderSize], Header* header,
                  std::uint64_t* contentBytes, std::string* error) {
    if (bytes[0] != 'C' || bytes[1] != 'O' || bytes[2] != 'F') {
        return Fail(error, "not a coefficient file (it does not start with \"COF\")");
    }
    // Decoded into a local, so that *header and *contentBytes are set only when every check has
    // passed.
    Header h;
    h.padding = bytes[3];
    h.version = GetInt32(&bytes[4]);
    h.matrixCount = GetInt32(&bytes[8]);
    h.width = GetInt32(&bytes[12]);
    h.height = GetInt32(&bytes[16]);
    h.elementSize = GetInt32(&bytes[20]);
    if (h.version != kVersion) {
        return Fail(error, "unsupported coefficient file version " + std::to_string(h.version) +
                               " (expected 1)");
    }
    if (h.elementSize != kElementSize) {
        return Fail(error,
                    "unsupported element size " + std::to_string(h.elementSize) + " (expected 4)");
    }
    // Must come before the casts to unsigned below, where a -1 would turn into a huge size.
    if (h.matrixCount < 0 || h.width < 0 || h.height < 0) {
        return Fail(error, "negative size in header (matrixCount " + std::to_string(h.matrixCount) +
                               ", width " + std::to_string(h.width) + ", height " +
                               std::to_string(h.height) + ")");
    }
    // Matrices without elements take no room, so the file's length cannot
    // bound their count: a count beyond any calibration's order makes the
    // file unusable rather than a list of millions of empty matrices.
    if (h.matrixCount > kMostMatrices) {
        return Fail(error, "matrixCount " + std::to_string(h.matrixCount) +
                               " is more than a coefficient file holds (at most " +
                               std::to_string(kMostMatrices) + "): the file is not usable");
    }
    // Each factor is below 2^31, so check the running product against what
    // this process could ever hold.
    const std::uint64_t limit = std::min<std::uint64_t>(std::numeric_limits<std::size_t>::max() / 8,
                                                        std::uint64_t(1) << 60);
    // For 2448 x 2048 with 10 matrices this goes from 2448 to 5013504 to 50135040 elements, which
    // makes 24 + 4 * 50135040 = 200540184 bytes.
    std::uint64_t elements = static_cast<std::uint64_t>(h.width);
    for (std::uint64_t factor :
         {static_cast<std::uint64_t>(h.height), static_cast<std::uint64_t>(h.matrixCount)}) {
        // Dividing the limit tests the product before it is formed, so it cannot wrap unnoticed. A
        // factor of 0 is let through without the division and makes the product 0: such a file is
        // a header alone.
        if (factor != 0 && elements > limit / factor) {
            return Fail(error, "header sizes overflow (matrixCount " +
                                   std::to_string(h.matrixCount) + ", width " +
                                   std::to_string(h.width) + ", height " +
                                   std::to_string(h.height) + ")");
        }
        elements *= factor;
    }
    *header = h;
    *contentBytes = kHeaderSize + 4 * elements;
    return true;
}

namespace {

// The sides are widened before they are multiplied, so the product is not formed in int. A size
// that is not positive counts as no elements.
std::size_t MatrixElements(const Header& header) {
    return header.width > 0 && header.height > 0
               ? static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height)
               : 0;
}

replacefile::Options WriteOptions(const Header& header, std::size_t matrixCount) {
    replacefile::Options options;
    options.newFileMode = kFileMode;
    // The count comes from the matrices at hand, not from header.matrixCount. Begin and Write both
    // take their size from here, so the same table gives the same size in both.
    options.contentSize =
        kHeaderSize + 4 * static_cast<std::uint64_t>(MatrixElements(header)) * matrixCount;
    return options;
}

// Compares every field that EncodeHeader writes, padding included. A new header field must be
// added here too, or Write could accept a draft whose header differs.
bool SameHeader(const Header& a, const Header& b) {
    return a.version == b.version && a.matrixCount == b.matrixCount && a.width == b.width &&
           a.height == b.height && a.elementSize == b.elementSize && a.padding == b.padding;
}

}  // namespace

// Starts a new draft and drops any earlier one. The draft keeps the pointers in made, not copies
// of the values, so the matrices must stay where they are while RowsDone is being called.
bool Draft::Begin(const char* target, const Header& table, const std::vector<float*>& made) {
    // The matrices go to the file as they are in memory: little-endian hosts
    // only, and tables with rows.
    file.Drop();
    // The file is begun last, so a table that cannot be drafted creates none. The null test also
    // guards the assignment to path below.
    if (!HostIsLittleEndian() || target == nullptr || table.height <= 0 || table.width <= 0 ||
        made.size() != static_cast<std::size_t>(table.matrixCount) ||
        !file.Begin(target, WriteOptions(table, made.size()), WriteOptions(table, made.size()).contentSize)) {
        return false;
    }
    path = target;
    header = table;
    matrices = made;
    rowsDone = 0;
    unsigned char bytes[kHeaderSize];
    EncodeHeader(header, bytes);
    file.WriteAt(0, bytes, sizeof bytes);
    return file.Active();
}

// rows is the total finished so far, counted from the top, not an increment. Those rows must be
// final in every matrix, because rows once written are not written again; a call that brings
// nothing new returns at once.
void Draft::RowsDone(int rows) {
    rows = std::min(rows, header.height);
    if (!file.Active() || rows <= rowsDone) {
        return;
    }
    const std::uint64_t rowBytes = 4 * static_cast<std::uint64_t>(header.width);
    const std::uint64_t matrixBytes = rowBytes * static_cast<std::uint64_t>(header.height);
    // Each matrix has its own region in the file, so the new rows go to one place per matrix. With
    // width 100, height 50 and rows 10 to 29 new, matrix 2 gets 8000 bytes at 24 + 2 * 20000 + 10
    // * 400 = 44024.
    for (std::size_t k = 0; k < matrices.size(); ++k) {
        const std::size_t first = static_cast<std::size_t>(rowsDone) * static_cast<std::size_t>(header.width);
        file.WriteAt(kHeaderSize + k * matrixBytes + static_cast<std::uint64_t>(rowsDone) * rowBytes,
                     matrices[k] + first,
                     static_cast<std::size_t>(rows - rowsDone) * static_cast<std::size_t>(rowBytes));
    }
    rowsDone = rows;
}

// Each pointer must lead to width x height floats. A draft is matched by path, header and the
// matrices' addresses, not by their values, so values changed after RowsDone has taken them do not
// undo the match.
bool Write(const char* path, const Header& header, const std::vector<float*>& matrices,
           std::string* error, Draft* draft) {
    unsigned char bytes[kHeaderSize];
    EncodeHeader(header, bytes);
    const std::size_t elements = MatrixElements(header);
    // The draft holds the content when it was made for this path and these
    // very matrices, every row of them done.
    const bool drafted = draft != nullptr && draft->file.Active() && path != nullptr &&
                         draft->path == path && SameHeader(draft->header, header) &&
                         draft->matrices == matrices && draft->rowsDone == header.height;
    // A draft for another path or table, or one with rows still to come, does not hold this
    // content and is given up before saving.
    if (draft != nullptr && !drafted) {
        draft->file.Drop();
    }
    return replacefile::Save(
        path, WriteOptions(header, matrices.size()),
        [&](replacefile::Output& out) {
            bool ok = out.Write(bytes, sizeof bytes);
            // Stops at the first write that fails, and the lambda returns that failure to Save.
            for (std::size_t k = 0; ok && k < matrices.size(); ++k) {
                ok = WriteFloats(out, matrices[k], elements);
            }
            return ok;
        },
        error, drafted ? &draft->file : nullptr);
}

bool Read(const std::string& path, Table* table, std::string* error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat info;
    // Asks about the open file, not the path, so the answer belongs to the file that is read
    // below. Only for a regular file is st_size the length of its content.
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Fail(error, path + " is not a regular file");
    }
    const std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
    unsigned char bytes[kHeaderSize];
    if (length < kHeaderSize || std::fread(bytes, 1, kHeaderSize, file.get()) != kHeaderSize) {
        return Fail(error, path + ": too short for a coefficient file (" + std::to_string(length) +
                               " bytes, the header alone has 24)");
    }
    Table result;
    std::uint64_t content = 0;
    std::string why;
    if (!DecodeHeader(bytes, &result.header, &content, &why)) {
        return Fail(error, path + ": " + why);
    }
    // Compared before the values are allocated, so a short file whose header claims a huge table
    // costs no memory. A longer file is accepted and its surplus reported: 124 bytes where the
    // header needs 104 give 20 trailing bytes.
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
    // Fits a size_t because DecodeHeader limits the element count to an eighth of its range.
    const std::size_t count = static_cast<std::size_t>((content - kHeaderSize) / 4);
    result.values.resize(count);
    // Decoded a block at a time, so the file's bytes are never held twice.
    std::vector<unsigned char> block(std::min<std::size_t>(count, 1 << 18) * 4);
    for (std::size_t done = 0; done < count;) {
        // The block holds at most 262144 values, so 600000 are read as 262144, 262144 and 75712. A
        // table without values has an empty block, and the loop is not entered.
        const std::size_t n = std::min(count - done, block.size() / 4);
        if (std::fread(block.data(), 4, n, file.get()) != n) {
            return Fail(error, path + ": read error");
        }
        // Built from single bytes, so the values come out right on hosts of either byte order.
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t bits = static_cast<std::uint32_t>(GetInt32(&block[4 * i]));
            std::memcpy(&result.values[done + i], &bits, 4);
        }
        done += n;
    }
    *table = std::move(result);
    return true;
}

}  // namespace coefficientfile

}  // namespace tablebuilder
