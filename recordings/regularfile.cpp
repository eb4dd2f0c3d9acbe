#include "regularfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recordings {

int OpenRegularFile(const std::string& path, std::uint64_t* size, std::string* reason) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno == ENOENT ? "no such file" : std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode))
            *reason = "is a folder, not a file";
        else if (S_ISFIFO(info.st_mode))
            *reason = "is a FIFO, not a regular file";
        else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
            *reason = "is a device, not a regular file";
        else
            *reason = "is not a regular file";
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *size = static_cast<std::uint64_t>(info.st_size);
    return fd;
}

bool ReadFully(int fd, void* buffer, std::size_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const std::size_t chunk = count < (std::size_t(1) << 30) ? count : std::size_t(1) << 30;
        const ssize_t got = read(fd, p, chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ReadSmallFile(const std::string& path, std::size_t most, std::string* text, std::string* reason) {
    std::uint64_t size = 0;
    const int fd = OpenRegularFile(path, &size, reason);
    if (fd < 0)
        return false;
    if (size > most) {
        *reason = "is " + std::to_string(size) + " bytes long, more than the " +
                  std::to_string(most) + " read";
        close(fd);
        return false;
    }
    text->assign(static_cast<std::size_t>(size), '\0');
    // A file that shrank while it is read is refused; one that grew is read up
    // to its length at the open.
    const bool ok = ReadFully(fd, text->data(), text->size());
    close(fd);
    if (!ok) {
        *reason = "could not be read to its end";
        return false;
    }
    return true;
}

void CloseFile(int fd) {
    close(fd);
}

}  // namespace recordings
