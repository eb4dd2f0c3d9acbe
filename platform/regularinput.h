// Inputs that must be regular files: opened without blocking (a FIFO without a
// writer would otherwise hold the open for ever), checked on the open
// descriptor (so a link swapped after a check cannot lead elsewhere), and with
// their length known and bounded before anything is read or allocated.
//
// The callers word their own messages: these functions say only what went
// wrong (a Refusal, with the errno of a failed open and the file's type).
#ifndef CALIB_PLATFORM_REGULARINPUT_H
#define CALIB_PLATFORM_REGULARINPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace regularinput {

enum class Refusal {
    kNone,        // opened (and read)
    kCannotOpen,  // open failed: error holds its errno
    kCannotStat,  // fstat of the open file failed: error holds its errno
    kNotRegular,  // a folder, FIFO, device...: mode holds its st_mode
    kTooLarge,    // longer than the bound: size holds its length
};

struct Status {
    Refusal refusal = Refusal::kNone;
    int error = 0;
    unsigned mode = 0;
    std::uint64_t size = 0;  // the length at the open
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool complete = true;  // ReadWhole: the file held its whole length
};

// Opens path for reading; returns the descriptor (blocking again, close-on-exec,
// the caller closes it) of a regular file of at most most bytes, or -1 with the
// refusal in status.
int Open(const std::string& path, std::uint64_t most, Status* status);

// Reads the whole regular file at path, of at most most bytes, into text.  A
// file that shrank while it is read leaves text with the bytes it still held
// and status->complete false; one that grew is read up to its length at the
// open.
Status ReadWhole(const std::string& path, std::uint64_t most, std::string* text);

// A refusal in the tools' usual words: "cannot open PATH: REASON" for a failed
// open, "PATH is not a regular file", and tooLarge for a file over the bound.
std::string Refused(const Status& status, const std::string& path, const std::string& tooLarge);

// Reads count bytes at fd's current position; false when the file ends first
// or a read fails.
bool ReadFully(int fd, void* buffer, std::size_t count);

}  // namespace regularinput

#endif
