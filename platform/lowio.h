// Low-level binary file handles of the platform's run-time library: _open,
// _read, _write and _close on Windows, their POSIX counterparts elsewhere.
// Files are always opened in binary mode (no line-end translation).
#ifndef CALIB_PLATFORM_LOWIO_H
#define CALIB_PLATFORM_LOWIO_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace lowio {

#if defined(_WIN32)
// Binary mode, and handles that child processes do not inherit.
constexpr int kBinary = _O_BINARY | _O_NOINHERIT;
#else
constexpr int kBinary = 0;
#endif

// Opens path read only; -1 on failure.
inline int OpenRead(const char* path) {
#if defined(_WIN32)
    return _open(path, _O_RDONLY | kBinary);
#else
    return open(path, O_RDONLY | O_CLOEXEC);
#endif
}

// Opens path write only, creating it with permission mode when missing (0x180 is
// owner read and write).  With truncate, an existing file is emptied first.
inline int OpenWrite(const char* path, int mode, bool truncate) {
#if defined(_WIN32)
    return _open(path, _O_WRONLY | _O_CREAT | kBinary | (truncate ? _O_TRUNC : 0),
                 mode & (_S_IREAD | _S_IWRITE));
#else
    return open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                static_cast<mode_t>(mode));
#endif
}

// Opens an existing file write only, without creating or emptying it; -1 on
// failure (errno ENOENT when there is no such file).
inline int OpenExistingWrite(const char* path) {
#if defined(_WIN32)
    return _open(path, _O_WRONLY | kBinary);
#else
    return open(path, O_WRONLY | O_CLOEXEC);
#endif
}

// Creates path exclusively (fails when it exists), write only.
inline int CreateNew(const char* path, int mode) {
#if defined(_WIN32)
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | kBinary, mode & (_S_IREAD | _S_IWRITE));
#else
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
#endif
}

// One read of up to count bytes; the count read, or -1.
inline long Read(int fd, void* buffer, unsigned count) {
#if defined(_WIN32)
    return _read(fd, buffer, count);
#else
    return static_cast<long>(read(fd, buffer, count));
#endif
}

// One write of count bytes; the count written, or -1.
inline long Write(int fd, const void* buffer, unsigned count) {
#if defined(_WIN32)
    return _write(fd, buffer, count);
#else
    return static_cast<long>(write(fd, buffer, count));
#endif
}

inline int Close(int fd) {
#if defined(_WIN32)
    return _close(fd);
#else
    return close(fd);
#endif
}

// The length of the file open as fd, when it is a regular file (a pipe or a
// device has none); false otherwise.
inline bool RegularFileSize(int fd, unsigned long long* size) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return false;
    }
#else
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
#endif
    *size = static_cast<unsigned long long>(info.st_size);
    return true;
}

// Cuts (or extends) the file open as fd to size bytes; 0, or -1 on failure.
inline int Truncate(int fd, long size) {
#if defined(_WIN32)
    return _chsize(fd, size);
#else
    return ftruncate(fd, static_cast<off_t>(size));
#endif
}

// True when stream is a terminal.
inline bool IsTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

}  // namespace lowio

#endif
