// Replacing a file's content so that a failed write does not damage it.
//
// Save writes the new content to a temporary file in the target's folder and,
// once every byte is on the device, renames it over the target: the path then
// holds either its earlier content or the whole new one.  An existing target
// keeps what a plain open-and-write would keep:
//
//   - a file that may not be written is refused and left alone;
//   - the new file takes the old one's mode and owner (where they cannot be
//     given to it, the content is written in place instead);
//   - a symbolic link is followed: the file it leads to gets the content;
//   - a file with further hard links, extended attributes (access lists), a
//     target that is not a regular file, a folder where no temporary file can
//     be made, and on Windows a file that another program holds open or a path
//     that a temporary name would push past the path limit: the content is
//     written in place, every write checked, and the file cut to its new
//     length.  A failure there is reported like any other.  So is a file whose
//     blocks hold the new content when the device has no room for a second
//     copy (Options::contentSize).
//
// The temporary file has no name while it is written where the platform offers
// that (Linux O_TMPFILE); it gets one only for the moment before the rename.  A
// named temporary file is recognisable by its name, and the next save of the
// same target removes one that a killed run left behind.
#ifndef CALIB_PLATFORM_REPLACEFILE_H
#define CALIB_PLATFORM_REPLACEFILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace replacefile {

// The file being written: every write is continued after a short write and
// checked.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}

    // Writes all size bytes; false when a write fails or makes no progress.
    bool Write(const void* data, std::size_t size);

    std::uint64_t Written() const { return written_; }
    // The cause of the first failed write (errno; ENOSPC for no progress).
    int Error() const { return error_; }

  private:
    int fd_;
    std::uint64_t written_ = 0;
    int error_ = 0;
};

// Writes the whole content to the output, from its first byte; false when a
// write failed.  It may be called more than once for one save (when the
// content has to go in place after all), and must give the same bytes each
// time.
using Producer = std::function<bool(Output&)>;

struct Options {
    // Permission of a newly created file (0x180: owner read and write); the
    // process's file creation mask applies, as to any new file.
    int newFileMode = 0x180;
    // Whether the target's links are kept, as described above.  Without, the
    // name itself always gets a new, complete file: a symbolic link or a hard
    // link at that name is replaced, never written through, the old file's
    // owner is kept only where that is allowed, and nothing is ever written in
    // place (where no temporary file can replace the target, the save fails);
    // only a target that is not a regular file (a device, a pipe with a
    // reader) is written directly.
    bool keepLinks = true;
    // Whether an unnamed temporary file may be used where the platform offers
    // one; without, a named one is used.
    bool unnamedTemporary = true;
    // The content's length, when it is known beforehand (0: not known).  With
    // keepLinks, where the device has no room for the temporary copy but the
    // existing file's own blocks hold the content, the content is written in
    // place, as a plain open-and-write would write it.
    std::uint64_t contentSize = 0;
};

// The options for a program's output file: a new file is made as fopen would
// make it (0666 under the file creation mask), and the name itself always gets
// the whole new file (keepLinks off).
inline Options OutputFileOptions() {
    Options options;
    options.newFileMode = 0666;
    options.keepLinks = false;
    return options;
}

// The temporary file of a later Save, written while the content is still being
// made, so that the device has most of it by the time of the save.  It is an
// unnamed temporary file (Linux O_TMPFILE) in the folder of the file that path
// leads to, made only where the device's free space is clearly more than the
// content (twice the content and 8 MiB besides): the draft never takes the
// last free blocks, which other files being written (a run log) may need.  A
// write that fails or writes short drops it at once, and its blocks go back.
// A Save given the draft, of options.contentSize bytes, uses it as its
// temporary file when every byte of the content has been written to it and
// the target's folder and the options are as they were at Begin; otherwise
// the draft is dropped and the content written as without.  Everything else
// of the save (the checks of the target, its mode and owner, the flush, the
// rename) is as without a draft.  One thread at a time.
class Draft {
  public:
    Draft() = default;
    ~Draft() { Drop(); }
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;

    // Makes the temporary file for a save of size bytes to path with options;
    // false when none is made.  Nothing in the folder changes.
    bool Begin(const char* path, const Options& options, std::uint64_t size);
    bool Active() const { return fd_ >= 0; }
    // Writes size bytes of the content at offset, each byte once, through the
    // system's cache, and starts their way to the device.
    void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
    // Closes the temporary file: its blocks go back.
    void Drop();

  private:
    friend struct DraftUse;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t written_ = 0;
    std::string folder_;  // as Save splits the path it writes
    unsigned long long folderDevice_ = 0;
    unsigned long long folderInode_ = 0;
    int mode_ = 0;  // the temporary file's permission as it was made
    Options options_;
};

// Writes the content that produce gives to path, as described above.  On
// failure returns false and describes the cause in error (when not null).
// With a draft (not null), the draft is used where it fits, as described
// there, and is dropped in any case.
bool Save(const char* path, const Options& options, const Producer& produce, std::string* error,
          Draft* draft = nullptr);

// Save of size bytes at data.
bool SaveBytes(const char* path, const Options& options, const void* data, std::size_t size,
               std::string* error);

// The name of the named temporary file that a save of the file fileName makes
// in its folder in the process processId (a name without folder).
std::string TemporaryName(const std::string& fileName, unsigned long processId);

}  // namespace replacefile

#endif
