/*
 * Opens and reads input files, refusing whatever is not a regular file within the caller's bound.
 * Open does the checks on the descriptor and fills a Status; ReadWhole builds on it and sizes its
 * buffer from the length found there. ReadWhole and ReadFully share one read loop, and Refused
 * turns a Status into words.
 */
#include "regularinput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace regularinput {

int Open(const std::string& path, std::uint64_t most, Status* status) {
    *status = Status();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        status->refusal = Refusal::kCannotOpen;
        status->error = errno;
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        status->refusal = Refusal::kCannotStat;
        status->error = errno;
        close(fd);
        return -1;
    }
    // Filled in before the type and length checks, so that a refusal by either still carries the
    // mode and size.
    status->mode = static_cast<unsigned>(info.st_mode);
    status->size = static_cast<std::uint64_t>(info.st_size);
    status->device = static_cast<std::uint64_t>(info.st_dev);
    status->inode = static_cast<std::uint64_t>(info.st_ino);
    if (!S_ISREG(info.st_mode)) {
        status->refusal = Refusal::kNotRegular;
        close(fd);
        return -1;
    }
    if (status->size > most) {
        status->refusal = Refusal::kTooLarge;
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

// Reads up to count bytes; how many the file held.
std::size_t ReadUpTo(int fd, unsigned char* p, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const std::size_t left = count - done;
        // A single read asks for 1 GiB at most: 2.5 GiB goes as requests of 1, 1 and 0.5 GiB if
        // each is met in full.
        const std::size_t chunk = left < (std::size_t(1) << 30) ? left : std::size_t(1) << 30;
        const ssize_t got = read(fd, p + done, chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and a read error both stop here; the caller sees only a short count.
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace

Status ReadWhole(const std::string& path, std::uint64_t most, std::string* text) {
    Status status;
    const int fd = Open(path, most, &status);
    if (fd < 0)
        return status;
    text->assign(static_cast<std::size_t>(status.size), '\0');
    const std::size_t got =
        ReadUpTo(fd, reinterpret_cast<unsigned char*>(&(*text)[0]), text->size());
    close(fd);
    // A file of 10 bytes at the open that yields 6 leaves 6 bytes in text and complete false. A
    // read error does the same, with refusal still kNone.
    status.complete = got == text->size();
    text->resize(got);
    return status;
}

std::string Refused(const Status& status, const std::string& path, const std::string& tooLarge) {
    switch (status.refusal) {
        case Refusal::kNone:
            break;
        case Refusal::kCannotOpen:
            return "cannot open " + path + ": " + std::strerror(status.error);
        case Refusal::kCannotStat:
        case Refusal::kNotRegular:
            return path + " is not a regular file";
        case Refusal::kTooLarge:
            return tooLarge;
    }
    return "";
}

bool ReadFully(int fd, void* buffer, std::size_t count) {
    return ReadUpTo(fd, static_cast<unsigned char*>(buffer), count) == count;
}

}  // namespace regularinput
