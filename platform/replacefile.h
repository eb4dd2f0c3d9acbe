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
//     length.  A failure there is reported like any other.
//
// The temporary file has no name while it is written where the platform offers
// that (Linux O_TMPFILE); it gets one only for the moment before the rename.  A
// named temporary file is recognisable by its name, and the next save of the
// same target removes one that a killed run left behind.
#ifndef CALIB_PLATFORM_REPLACEFILE_H
#define CALIB_PLATFORM_REPLACEFILE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace replacefile {

// The file being written: every write is continued after a short write and
// checked.
class Output {
  public:
    // With startWriteBack, the device starts taking each large write's bytes
    // at once (where the platform lets a program ask for that), so that the
    // final flush has less left to wait for.
    explicit Output(int fd, bool startWriteBack = false)
        : fd_(fd), startWriteBack_(startWriteBack) {}

    // Writes all size bytes; false when a write fails or makes no progress.
    bool Write(const void* data, std::size_t size);

    std::uint64_t Written() const { return written_; }
    // The cause of the first failed write (errno; ENOSPC for no progress).
    int Error() const { return error_; }

  private:
    int fd_;
    bool startWriteBack_;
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

// The temporary file of a later Save, made and written while its content is
// still being made.  It exists only where the platform offers an unnamed
// temporary file (Linux O_TMPFILE) and only where the save would replace the
// target through a temporary file; it has no name, so nothing of it is seen in
// the folder, and it vanishes when the draft is dropped or the process ends.
// A Save given the draft puts it in place (mode, flush, name, rename) instead
// of writing the content, when every byte of the content has been written to
// it and the target, its folder and the options are still as they were at
// Begin; otherwise the draft is dropped and the content written as without.
// A save through a draft that replaces an existing file leaves that file's
// last close to a thread of the draft: the close gives the old file's blocks
// back, which on a file system that discards freed blocks at once waits for
// the device, and the save need not wait for it.  The thread is started when
// a draft for an existing file begins, so that it is up (and its stack in
// place) by the save, when the caller goes on to free its own memory: a
// thread started then would wait for that unmapping before it could run.
// The draft ends the thread, after its close, when it is destroyed.
// One thread at a time.
class Draft {
  public:
    // Writes of whole blocks of this size, from memory aligned to it, go from
    // memory to the device directly where the file system allows that (no copy
    // in the system's cache, and nothing left for the final flush but the
    // file system's own records).
    static constexpr std::size_t kBlock = 4096;

    Draft();
    ~Draft();
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;

    // Makes the temporary file for a save of size bytes to path; false when
    // none is made (Save then works as without).  Nothing in the folder
    // changes, and the target is not opened.
    bool Begin(const char* path, const Options& options, std::uint64_t size);
    bool Active() const;

    // Writes size bytes of the content at offset (each byte once) and starts
    // their way to the device.  The last block may run past the content's end
    // up to a whole block: what lies beyond the end is cut off again.  A failed
    // write is remembered: the draft is then not used.  Whole blocks from
    // memory aligned to kBlock may still be on their way when it returns: their
    // memory must stay as it is until Settle (which Save calls).
    bool WriteAt(std::uint64_t offset, const void* data, std::size_t size);

    // Waits until every write made so far is in the file (or has failed).
    void Settle();

    // Drops the temporary file.
    void Discard();

    struct State;

  private:
    friend bool Save(const char* path, const Options& options, const Producer& produce,
                     std::string* error, Draft* draft);
    // Starts the closing thread, unless it is up; where no thread can be had,
    // closes are made at once.
    void StartCloser();
    void Closer();
    // Closes fd on the draft's thread (or here, where no thread can be had),
    // after the close handed to it before.
    void CloseLater(int fd);
    // Ends the closing thread once its close is made.
    void EndCloser();
    std::unique_ptr<State> state_;
    std::thread closing_;
    std::mutex closeMutex_;
    std::condition_variable closeCue_;
    int closeFd_ = -1;  // handed to the closing thread, not yet closed
    bool closeEnd_ = false;
};

// Writes the content that produce gives to path, as described above.  On
// failure returns false and describes the cause in error (when not null).
// With a draft (not null), the draft is put in place where it fits, as
// described there, and is dropped in any case (only its thread may still be
// closing the replaced file).
bool Save(const char* path, const Options& options, const Producer& produce, std::string* error,
          Draft* draft = nullptr);

// Save of size bytes at data.
bool SaveBytes(const char* path, const Options& options, const void* data, std::size_t size,
               std::string* error, Draft* draft = nullptr);

// The name of the named temporary file that a save of the file fileName makes
// in its folder in the process processId (a name without folder).
std::string TemporaryName(const std::string& fileName, unsigned long processId);

}  // namespace replacefile

#endif
