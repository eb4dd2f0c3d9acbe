// Opening input files that must be regular files: without blocking (a FIFO
// without a writer would otherwise hold the open for ever), checked on the open
// file (so a link swapped after a check cannot lead elsewhere), and with the
// file's length known before anything is read or allocated.
#ifndef CALIB_RECORDINGS_REGULARFILE_H
#define CALIB_RECORDINGS_REGULARFILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace recordings {

// Opens path for reading.  On success returns the descriptor (blocking again,
// close-on-exec) and the file's length in size; otherwise -1 and why in reason:
// "no such file", "is a folder", "is a FIFO", "is a device", "is not a regular
// file", or the system's text for a failed open.
int OpenRegularFile(const std::string& path, std::uint64_t* size, std::string* reason);

// Reads count bytes at the current position; false when the file ends first or
// a read fails.
bool ReadFully(int fd, void* buffer, std::size_t count);

// Reads a whole regular file of at most most bytes into text.
bool ReadSmallFile(const std::string& path, std::size_t most, std::string* text, std::string* reason);

void CloseFile(int fd);

}  // namespace recordings

#endif
