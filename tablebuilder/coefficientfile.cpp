#include "coefficientfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "common.h"
#include "lowio.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#endif

namespace coefficientfile {

using common::Fail;
using common::File;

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

// Largest count handed to one write: the handle interface takes an unsigned
// count, and a matrix of a large table may exceed it.
constexpr std::size_t kMaxWrite = std::size_t{1} << 30;

// Writes all size bytes, continuing after a short write.  False when a write
// fails or makes no progress (disk full, file size limit).
bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const std::size_t chunk = size < kMaxWrite ? size : kMaxWrite;
        const long written = lowio::Write(fd, data, static_cast<unsigned>(chunk));
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes count floats as little-endian IEEE singles.
bool WriteFloats(int fd, const float* values, std::size_t count) {
    if (HostIsLittleEndian()) {
        return WriteAll(fd, reinterpret_cast<const unsigned char*>(values), count * sizeof(float));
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
        if (!WriteAll(fd, buffer, 4 * n)) {
            return false;
        }
    }
    return true;
}

// The folder part of path, with its trailing separator ("" for a bare name).
std::string FolderOf(const std::string& path) {
#if defined(_WIN32)
    const std::string::size_type slash = path.find_last_of("/\\:");
#else
    const std::string::size_type slash = path.rfind('/');
#endif
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

unsigned long ProcessId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// Creates a new file with a unique name in folder, exclusively, so that no
// existing file is ever opened.  Returns the handle (or -1) and the name.
int CreateTemporary(const std::string& folder, std::string* name) {
    static std::atomic<unsigned long> counter{0};
    const unsigned long stamp =
        static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[96];
        std::snprintf(suffix, sizeof suffix, ".cof-%lx-%lx-%lx.tmp", ProcessId(),
                      stamp & 0xFFFFFFul, counter.fetch_add(1));
        *name = folder + suffix;
        const int fd = lowio::CreateNew(name->c_str(), kFileMode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Flushes the file's data to the device before it replaces the target.
bool Commit(int fd) {
#if defined(_WIN32)
    return _commit(fd) == 0;
#else
    return fsync(fd) == 0;
#endif
}

// Renames from over to, replacing an existing file of that name.
bool Replace(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

std::string Describe(const char* what, const std::string& name, int code) {
    return std::string(what) + " " + name + ": " + std::strerror(code);
}

}  // namespace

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
    if (h.matrixCount < 0 || h.width < 0 || h.height < 0) {
        return Fail(error, "negative size in header (matrixCount " + std::to_string(h.matrixCount) +
                               ", width " + std::to_string(h.width) + ", height " +
                               std::to_string(h.height) + ")");
    }
    // Each factor is below 2^31, so check the running product against what
    // this process could ever hold.
    const std::uint64_t limit = std::min<std::uint64_t>(std::numeric_limits<std::size_t>::max() / 8,
                                                        std::uint64_t(1) << 60);
    std::uint64_t elements = static_cast<std::uint64_t>(h.width);
    for (std::uint64_t factor :
         {static_cast<std::uint64_t>(h.height), static_cast<std::uint64_t>(h.matrixCount)}) {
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

bool Write(const char* path, const Header& header, const std::vector<float*>& matrices,
           std::string* error) {
    const std::string target(path);
    std::string temporary;
    const int fd = CreateTemporary(FolderOf(target), &temporary);
    if (fd < 0) {
        *error = Describe("cannot create a file beside", target, errno);
        return false;
    }

    unsigned char bytes[kHeaderSize];
    EncodeHeader(header, bytes);
    errno = 0;
    bool ok = WriteAll(fd, bytes, sizeof bytes);
    const std::size_t elements =
        header.width > 0 && header.height > 0
            ? static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height)
            : 0;
    for (std::size_t k = 0; ok && k < matrices.size(); ++k) {
        ok = WriteFloats(fd, matrices[k], elements);
    }
    int code = errno;
    if (ok && !Commit(fd)) {
        ok = false;
        code = errno;
    }
    if (lowio::Close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        // A write that failed without setting errno (no progress) is a full device.
        *error = Describe("cannot write", temporary, code != 0 ? code : ENOSPC);
        std::remove(temporary.c_str());
        return false;
    }
    if (!Replace(temporary, target)) {
        *error = Describe("cannot rename the new content to", target, errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

bool Read(const std::string& path, Table* table, std::string* error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat info;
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
    const std::size_t count = static_cast<std::size_t>((content - kHeaderSize) / 4);
    result.values.resize(count);
    // Decoded a block at a time, so the file's bytes are never held twice.
    std::vector<unsigned char> block(std::min<std::size_t>(count, 1 << 18) * 4);
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, block.size() / 4);
        if (std::fread(block.data(), 4, n, file.get()) != n) {
            return Fail(error, path + ": read error");
        }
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
