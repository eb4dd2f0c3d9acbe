// An input file of the acceptance commands, opened without blocking (a FIFO
// or a device never holds a command up) and checked to be a regular file of
// an acceptable size before anything is allocated for it.
#ifndef CALIB_ACCEPTANCE_INPUTFILE_H
#define CALIB_ACCEPTANCE_INPUTFILE_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "regularinput.h"

namespace acceptance {

class InputFile {
  public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd_ >= 0)
            close(fd_);
    }

    // False with the reason when path cannot be opened, is not a regular
    // file or holds more than most bytes.
    bool Open(const std::string& path, unsigned long long most, std::string* error) {
        regularinput::Status status;
        fd_ = regularinput::Open(path, most, &status);
        if (fd_ < 0) {
            return Fail(error, regularinput::Refused(status, path,
                                                     path + " is larger than such a file may be (" +
                                                         std::to_string(most) + " bytes)"));
        }
        size_ = static_cast<std::size_t>(status.size);
        return true;
    }

    bool ReadAll(const std::string& path, std::string* bytes, std::string* error) const {
        bytes->assign(size_, '\0');
        std::size_t done = 0;
        while (done < size_) {
            const ssize_t n = pread(fd_, &(*bytes)[done], size_ - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Fail(error, "cannot read " + path);
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The open file's name for readers that take a path: the same file,
    // whatever happens to the name meanwhile.
    std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    static bool Fail(std::string* error, const std::string& text) {
        *error = text;
        return false;
    }
    int fd_ = -1;
    std::size_t size_ = 0;
};

}  // namespace acceptance

#endif
