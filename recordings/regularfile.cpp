/*
 * Opens and reads regular files through regularinput and turns its refusals into short reasons fit
 * for a message. OpenRegularFile hands a descriptor to the caller, who reads from it with
 * ReadFully and gives it back through CloseFile; ReadSmallFile handles a whole file in one call
 * and hands out no descriptor. Both word a refusal through Reason, so the same cause reads alike
 * either way.
 */
#include "regularfile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "regularinput.h"

namespace recordings {

namespace {

// Why path was refused, in these tools' words.
std::string Reason(const regularinput::Status& status, std::size_t most) {
    switch (status.refusal) {
        case regularinput::Refusal::kNone:
            break;
        case regularinput::Refusal::kCannotOpen:
            return status.error == ENOENT ? "no such file" : std::strerror(status.error);
        case regularinput::Refusal::kCannotStat:
            return std::strerror(status.error);
        case regularinput::Refusal::kNotRegular:
            if (S_ISDIR(status.mode))
                return "is a folder, not a file";
            if (S_ISFIFO(status.mode))
                return "is a FIFO, not a regular file";
            if (S_ISCHR(status.mode) || S_ISBLK(status.mode))
                return "is a device, not a regular file";
            return "is not a regular file";
        case regularinput::Refusal::kTooLarge:
            return "is " + std::to_string(status.size) + " bytes long, more than the " +
                   std::to_string(most) + " read";
    }
    return "";
}

}  // namespace

int OpenRegularFile(const std::string& path, std::uint64_t* size, std::string* reason) {
    regularinput::Status status;
    // UINT64_MAX is the largest length a size can hold, so no file is over the limit and the 0
    // passed to Reason below is not printed.
    const int fd = regularinput::Open(path, UINT64_MAX, &status);
    if (fd < 0) {
        *reason = Reason(status, 0);
        return -1;
    }
    *size = status.size;
    return fd;
}

bool ReadFully(int fd, void* buffer, std::size_t count) {
    return regularinput::ReadFully(fd, buffer, count);
}

bool ReadSmallFile(const std::string& path, std::size_t most, std::string* text,
                   std::string* reason) {
    // A read can fail in two ways: refused, with a status that Reason can word, or begun and cut
    // short, which carries no refusal and gets its own text below.
    const regularinput::Status read = regularinput::ReadWhole(path, most, text);
    if (read.refusal != regularinput::Refusal::kNone) {
        *reason = Reason(read, most);
        return false;
    }
    // A file that shrank while it is read is refused; one that grew is read up
    // to its length at the open.
    if (!read.complete) {
        *reason = "could not be read to its end";
        return false;
    }
    return true;
}

void CloseFile(int fd) {
    close(fd);
}

}  // namespace recordings
