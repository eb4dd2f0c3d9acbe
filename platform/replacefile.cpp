#include "replacefile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lowio.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#endif

namespace replacefile {

namespace {

// Largest count handed to one write: the handle interface takes an unsigned
// count.
constexpr std::size_t kMaxWrite = std::size_t{1} << 30;

std::string Describe(const std::string& what, int code) {
    return what + ": " + std::strerror(code != 0 ? code : EIO);
}

bool Fail(std::string* error, const std::string& what, int code) {
    if (error != nullptr) {
        *error = Describe(what, code);
    }
    return false;
}

// FNV-1a of the text: the temporary name stays short whatever the target's.
std::uint64_t NameHash(const std::string& text) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

unsigned long ProcessId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// The folder part of path with its trailing separator ("" for a bare name),
// and the name after it.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
#if defined(_WIN32)
    const std::string::size_type slash = path.find_last_of("/\\:");
#else
    const std::string::size_type slash = path.rfind('/');
#endif
    *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs produce on fd; on failure the cause is in *code.
bool Produce(const Producer& produce, int fd, std::uint64_t* written, int* code) {
    Output output(fd);
    errno = 0;
    const bool ok = produce(output);
    *written = output.Written();
    *code = output.Error() != 0 ? output.Error() : errno;
    return ok;
}

// What becomes of a save through a temporary file.
enum class Outcome {
    Replaced,  // the target holds the new content
    Failed,    // the content could not be written: the target is unchanged
    InPlace,   // no temporary file could replace the target
};

#if defined(_WIN32)

constexpr std::size_t kPathLimit = MAX_PATH - 1;  // characters, without the NUL

// Writes the content over the open file fd from its first byte and cuts a file
// on disk to the new length.  Closes fd; a file that this save created is
// removed again on failure.
bool WriteInPlace(int fd, const std::string& path, const Producer& produce, bool created,
                  std::string* error) {
    std::uint64_t written = 0;
    int code = 0;
    bool ok = Produce(produce, fd, &written, &code);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (ok && GetFileType(handle) == FILE_TYPE_DISK) {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(written);
        ok = SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
        code = ok ? 0 : EIO;
    }
    if (lowio::Close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        if (created) {
            DeleteFileA(path.c_str());
        }
        return Fail(error, "cannot write " + path, code);
    }
    return true;
}

// Writes the content to the named temporary file temporary, closes it and
// renames it over path (with replace, through ReplaceFile, which keeps the old
// file's attributes and access rights).
Outcome Replace(const std::string& path, const std::string& temporary, int mode, bool replace,
                const Producer& produce, std::string* error) {
    if (temporary.size() > kPathLimit) {
        return Outcome::InPlace;
    }
    // A file of that name left by a killed run goes first.  One that a running
    // save holds open cannot be removed, and the exclusive create then fails.
    DeleteFileA(temporary.c_str());
    const int fd = lowio::CreateNew(temporary.c_str(), mode);
    if (fd < 0) {
        return Outcome::InPlace;
    }
    std::uint64_t written = 0;
    int code = 0;
    bool ok = Produce(produce, fd, &written, &code);
    if (ok && _commit(fd) != 0) {
        ok = false;
        code = errno;
    }
    if (lowio::Close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        DeleteFileA(temporary.c_str());
        Fail(error, "cannot write " + path, code);
        return Outcome::Failed;
    }
    const bool moved = replace ? ReplaceFileA(path.c_str(), temporary.c_str(), nullptr,
                                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                               : MoveFileExA(temporary.c_str(), path.c_str(),
                                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (moved) {
        return Outcome::Replaced;
    }
    DeleteFileA(temporary.c_str());
    return Outcome::InPlace;
}

bool SaveTo(const std::string& path, const Options& options, const Producer& produce,
            std::string* error, Draft*) {
    std::string folder, name;
    SplitPath(path, &folder, &name);
    const std::string temporary = folder + TemporaryName(name, ProcessId());

    int fd = lowio::OpenExistingWrite(path.c_str());
    if (fd < 0 && errno != ENOENT) {
        return Fail(error, "cannot open " + path + " for writing", errno);
    }
    if (fd < 0) {
        // A new file.
        switch (Replace(path, temporary, options.newFileMode, false, produce, error)) {
            case Outcome::Replaced:
                return true;
            case Outcome::Failed:
                return false;
            case Outcome::InPlace:
                break;
        }
        if (!options.keepLinks) {
            return Fail(error, "cannot create " + path, errno);
        }
        const int created = lowio::CreateNew(path.c_str(), options.newFileMode);
        if (created < 0) {
            return Fail(error, "cannot create " + path, errno);
        }
        return WriteInPlace(created, path, produce, true, error);
    }

    // Further hard links and reparse points (symbolic links) keep their content
    // in place; so do targets that are not files on disk.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    const bool onDisk = GetFileType(handle) == FILE_TYPE_DISK;
    const bool linked = !GetFileInformationByHandle(handle, &info) || info.nNumberOfLinks != 1 ||
                        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!onDisk || (options.keepLinks && linked)) {
        return WriteInPlace(fd, path, produce, false, error);
    }
    // The target cannot be replaced while it is open here.
    lowio::Close(fd);
    switch (Replace(path, temporary, options.newFileMode, options.keepLinks, produce, error)) {
        case Outcome::Replaced:
            return true;
        case Outcome::Failed:
            return false;
        case Outcome::InPlace:
            break;
    }
    // Another program holds the file open, or the temporary name is too long:
    // the content goes in place, as a plain open and write would put it.
    if (!options.keepLinks) {
        return Fail(error, "cannot replace " + path, errno);
    }
    fd = lowio::OpenExistingWrite(path.c_str());
    if (fd < 0) {
        return Fail(error, "cannot open " + path + " for writing", errno);
    }
    return WriteInPlace(fd, path, produce, false, error);
}

#else  // POSIX

// Follows symbolic links from path to the name of the file they lead to, which
// need not exist.  False (errno ELOOP) for a loop.
bool FollowLinks(std::string* path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(path->c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return true;
        }
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1,
                           '\0');
        const ssize_t n = readlink(path->c_str(), &target[0], target.size());
        if (n < 0) {
            return true;  // the open reports it
        }
        if (static_cast<std::size_t>(n) >= target.size()) {
            continue;  // grown meanwhile: look again
        }
        target.resize(static_cast<std::size_t>(n));
        if (target.empty() || target[0] != '/') {
            std::string folder, name;
            SplitPath(*path, &folder, &name);
            target = folder + target;
        }
        *path = target;
    }
    errno = ELOOP;
    return false;
}

// True when the file carries extended attributes beyond its security label,
// such as an access list, which a new file would not have.
bool HasExtendedAttributes(int fd) {
#if defined(__linux__)
    char names[1024];
    const ssize_t length = flistxattr(fd, names, sizeof names);
    if (length < 0) {
        return errno == ERANGE;
    }
    for (ssize_t at = 0; at < length;) {
        const std::string attribute(names + at);
        if (attribute != "security.selinux") {
            return true;
        }
        at += static_cast<ssize_t>(attribute.size()) + 1;
    }
#else
    (void)fd;
#endif
    return false;
}

// Removes the named temporary files of this target that processes no longer
// running left behind.
void RemoveLeftovers(const std::string& folder, const std::string& name) {
    const std::string ours = TemporaryName(name, 0);
    const std::string prefix = ours.substr(0, ours.rfind('-') + 1);
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string found = entry->d_name;
        if (found.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const unsigned long pid = std::strtoul(found.c_str() + prefix.size(), nullptr, 10);
        if (pid == 0 || found != TemporaryName(name, pid)) {
            continue;
        }
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            unlink((folder + found).c_str());
        }
    }
    closedir(dir);
}

// The file the new content is written to before it replaces the target.
struct Temporary {
    int fd = -1;
    bool unnamed = false;  // no name yet
    std::string name;      // its name in the target's folder
};

bool CreateTemporary(const std::string& folder, const std::string& name, mode_t mode,
                     const Options& options, Temporary* temporary) {
    temporary->name = folder + TemporaryName(name, ProcessId());
    RemoveLeftovers(folder, name);
#if defined(O_TMPFILE)
    if (options.unnamedTemporary) {
        temporary->fd =
            open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (temporary->fd >= 0) {
            temporary->unnamed = true;
            return true;
        }
    }
#else
    (void)options;
#endif
    unlink(temporary->name.c_str());  // ours, from an earlier save of this process
    temporary->fd = open(temporary->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    temporary->unnamed = false;
    return temporary->fd >= 0;
}

// Gives the unnamed temporary file its name.
bool NameTemporary(const Temporary& temporary) {
#if defined(O_TMPFILE)
    unlink(temporary.name.c_str());
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", temporary.fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, temporary.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    return linkat(temporary.fd, "", AT_FDCWD, temporary.name.c_str(), AT_EMPTY_PATH) == 0;
#else
    (void)temporary;
    return false;
#endif
}

// Writes the content over the open file fd from its first byte and cuts a
// regular file to the new length.  Closes fd; a file that this save created is
// removed again on failure.
bool WriteInPlace(int fd, bool regular, const std::string& path, const Producer& produce,
                  bool created, std::string* error) {
    std::uint64_t written = 0;
    int code = 0;
    bool ok = Produce(produce, fd, &written, &code);
    if (ok && regular && ftruncate(fd, static_cast<off_t>(written)) != 0) {
        ok = false;
        code = errno;
    }
    if (lowio::Close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        if (created) {
            unlink(path.c_str());
        }
        return Fail(error, "cannot write " + path, code);
    }
    return true;
}

}  // namespace

// A draft's way into a save.
struct DraftUse {
    // Hands the draft's file over as the temporary file of a save of the
    // file name in folder, made with mode, when it fits; drops it otherwise.
    static bool Take(Draft* draft, const std::string& folder, const std::string& name,
                     mode_t mode, const Options& options, Temporary* temporary) {
        if (draft == nullptr || !draft->Active()) {
            return false;
        }
        struct stat now;
        const bool fits =
            draft->written_ == draft->size_ && draft->size_ == options.contentSize &&
            draft->folder_ == folder && stat(folder.empty() ? "." : folder.c_str(), &now) == 0 &&
            static_cast<unsigned long long>(now.st_dev) == draft->folderDevice_ &&
            static_cast<unsigned long long>(now.st_ino) == draft->folderInode_ &&
            draft->options_.keepLinks == options.keepLinks &&
            draft->options_.unnamedTemporary == options.unnamedTemporary &&
            draft->options_.newFileMode == options.newFileMode &&
            static_cast<mode_t>(draft->mode_) == mode && options.unnamedTemporary;
        if (!fits) {
            draft->Drop();
            return false;
        }
        RemoveLeftovers(folder, name);
        temporary->name = folder + TemporaryName(name, ProcessId());
        temporary->fd = draft->fd_;
        temporary->unnamed = true;
        draft->fd_ = -1;
        return true;
    }
};

namespace {

// Whether a save that found no room for its temporary file (the write's cause
// code) may write the content in place: over an existing regular file old
// whose blocks hold the whole content, with the links kept.
bool RoomInPlace(const struct stat* old, int code, const Options& options) {
    if (old == nullptr || !S_ISREG(old->st_mode) || !options.keepLinks ||
        options.contentSize == 0 || (code != ENOSPC && code != EDQUOT)) {
        return false;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(old->st_size);
    const std::uint64_t allocated = static_cast<std::uint64_t>(old->st_blocks) * 512;
    return size >= options.contentSize && allocated >= options.contentSize;
}

// Writes the content to a temporary file beside path that takes the mode and
// owner of the existing file old (when not null) and renames it over path.
// Without ownerRequired, an owner that cannot be given is not kept.
Outcome Replace(const std::string& path, const struct stat* old, bool ownerRequired,
                const Options& options, const Producer& produce, std::string* error,
                Draft* draft) {
    std::string folder, name;
    SplitPath(path, &folder, &name);
    // Owner-only until it has the old file's mode: the content is not to be
    // readable by more users than the target's.
    const mode_t mode = old != nullptr ? 0600 : static_cast<mode_t>(options.newFileMode) & 0777;
    Temporary temporary;
    const bool drafted = DraftUse::Take(draft, folder, name, mode, options, &temporary);
    if (!drafted && !CreateTemporary(folder, name, mode, options, &temporary)) {
        return Outcome::InPlace;
    }
    auto discard = [&temporary]() {
        lowio::Close(temporary.fd);
        if (!temporary.unnamed) {
            unlink(temporary.name.c_str());
        }
    };
    struct stat made;
    if (fstat(temporary.fd, &made) != 0) {
        discard();
        return Outcome::InPlace;
    }
    // The owner first: a change of owner clears set-id bits, which the mode
    // below restores.
    if (old != nullptr && (made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
        fchown(temporary.fd, old->st_uid, old->st_gid) != 0 && ownerRequired) {
        discard();
        return Outcome::InPlace;
    }
    std::uint64_t written = 0;
    int code = 0;
    if (!drafted && !Produce(produce, temporary.fd, &written, &code)) {
        discard();
        if (RoomInPlace(old, code, options)) {
            return Outcome::InPlace;
        }
        Fail(error, "cannot write " + path, code);
        return Outcome::Failed;
    }
    // The mode last: a write by a process other than the owner clears set-id
    // bits.
    if (old != nullptr && fchmod(temporary.fd, old->st_mode & 07777) != 0) {
        discard();
        return Outcome::InPlace;
    }
    if (fsync(temporary.fd) != 0) {
        code = errno;
        discard();
        Fail(error, "cannot write " + path, code);
        return Outcome::Failed;
    }
    if (temporary.unnamed && !NameTemporary(temporary)) {
        // No way to name it: the content goes through a named file instead.
        discard();
        Options named = options;
        named.unnamedTemporary = false;
        return Replace(path, old, ownerRequired, named, produce, error, nullptr);
    }
    if (lowio::Close(temporary.fd) != 0) {
        code = errno;
        unlink(temporary.name.c_str());
        Fail(error, "cannot write " + path, code);
        return Outcome::Failed;
    }
    if (std::rename(temporary.name.c_str(), path.c_str()) != 0) {
        unlink(temporary.name.c_str());
        return Outcome::InPlace;
    }
    return Outcome::Replaced;
}

bool SaveTo(std::string path, const Options& options, const Producer& produce, std::string* error,
            Draft* draft) {
    const std::string given = path;
    int flags = O_WRONLY | O_CLOEXEC;
    bool present = true;
    if (options.keepLinks) {
        if (!FollowLinks(&path)) {
            return Fail(error, "cannot open " + given + " for writing", errno);
        }
    } else {
        // The name gets the file: a link there is replaced, and the open never
        // follows one nor waits for a pipe's reader.
        struct stat info;
        present = lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
        flags |= O_NOFOLLOW | O_NONBLOCK;
    }
    // The open that a plain write would make decides whether the file may be
    // written at all; it also serves for a write in place.
    int fd = present ? open(path.c_str(), flags) : -1;
    if (!present) {
        errno = ENOENT;
    }
    if (fd < 0 && errno != ENOENT) {
        return Fail(error, "cannot open " + given + " for writing", errno);
    }
    if (fd < 0) {
        // A new file.
        switch (Replace(path, nullptr, false, options, produce, error, draft)) {
            case Outcome::Replaced:
                return true;
            case Outcome::Failed:
                return false;
            case Outcome::InPlace:
                break;
        }
        if (!options.keepLinks) {
            return Fail(error, "cannot create " + given, errno);
        }
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(options.newFileMode));
        if (fd < 0) {
            return Fail(error, "cannot create " + given, errno);
        }
        return WriteInPlace(fd, true, given, produce, true, error);
    }
    struct stat old;
    if (fstat(fd, &old) != 0) {
        const int code = errno;
        lowio::Close(fd);
        return Fail(error, "cannot open " + given + " for writing", code);
    }
    if (!options.keepLinks && (flags & O_NONBLOCK) != 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    const bool regular = S_ISREG(old.st_mode);
    const bool linked = old.st_nlink != 1 || HasExtendedAttributes(fd);
    if (regular && (!options.keepLinks || !linked)) {
        const Outcome outcome =
            Replace(path, &old, options.keepLinks, options, produce, error, draft);
        if (outcome == Outcome::Replaced || outcome == Outcome::Failed) {
            lowio::Close(fd);
            return outcome == Outcome::Replaced;
        }
        if (!options.keepLinks) {
            const int code = errno;
            lowio::Close(fd);
            return Fail(error, "cannot replace " + given, code);
        }
    }
    return WriteInPlace(fd, regular, given, produce, false, error);
}

#endif

}  // namespace

bool Output::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0 && error_ == 0) {
        const std::size_t chunk = size < kMaxWrite ? size : kMaxWrite;
        errno = 0;
        const long n = lowio::Write(fd_, bytes, static_cast<unsigned>(chunk));
        if (n <= 0) {
            error_ = n < 0 && errno != 0 ? errno : ENOSPC;
            break;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return error_ == 0;
}

std::string TemporaryName(const std::string& fileName, unsigned long processId) {
    char name[64];
#if defined(_WIN32)
    // Short, so that a path the callers accept stays within the path limit as
    // often as possible; one per target, as a running save keeps it open and
    // so from being removed by another.
    (void)processId;
    std::snprintf(name, sizeof name, "~%08lx.tmp",
                  static_cast<unsigned long>(NameHash(fileName) & 0xFFFFFFFFu));
#else
    std::snprintf(name, sizeof name, ".~%016llx-%lu.tmp",
                  static_cast<unsigned long long>(NameHash(fileName)), processId);
#endif
    return name;
}

bool Save(const char* path, const Options& options, const Producer& produce, std::string* error,
          Draft* draft) {
    if (path == nullptr || *path == '\0') {
        if (draft != nullptr) {
            draft->Drop();
        }
        return Fail(error, "cannot write a file without a name", ENOENT);
    }
    const bool saved = SaveTo(path, options, produce, error, draft);
    if (draft != nullptr) {
        draft->Drop();
    }
    return saved;
}

void Draft::Drop() {
    if (fd_ >= 0) {
        lowio::Close(fd_);
        fd_ = -1;
    }
}

#if defined(_WIN32) || !defined(O_TMPFILE)

bool Draft::Begin(const char*, const Options&, std::uint64_t) {
    return false;  // no unnamed temporary files here
}

void Draft::WriteAt(std::uint64_t, const void*, std::size_t) {}

#else

// Free space that a draft leaves at least: besides the draft, as much again
// and this much.
constexpr std::uint64_t kDraftMargin = std::uint64_t{8} << 20;

bool Draft::Begin(const char* path, const Options& options, std::uint64_t size) {
    Drop();
    if (path == nullptr || *path == '\0' || !options.unnamedTemporary || size == 0) {
        return false;
    }
    std::string target = path;
    if (options.keepLinks && !FollowLinks(&target)) {
        return false;
    }
    std::string name;
    SplitPath(target, &folder_, &name);
    const char* folder = folder_.empty() ? "." : folder_.c_str();
    struct stat info;
    struct statvfs device;
    if (stat(folder, &info) != 0 || statvfs(folder, &device) != 0) {
        return false;
    }
    const std::uint64_t free =
        static_cast<std::uint64_t>(device.f_bavail) * static_cast<std::uint64_t>(device.f_frsize);
    if (size > (std::uint64_t{1} << 62) || free < 2 * size + kDraftMargin) {
        return false;
    }
    mode_ = options.newFileMode & 0600;
    fd_ = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode_));
    if (fd_ < 0) {
        return false;
    }
    folderDevice_ = static_cast<unsigned long long>(info.st_dev);
    folderInode_ = static_cast<unsigned long long>(info.st_ino);
    options_ = options;
    size_ = size;
    written_ = 0;
    return true;
}

void Draft::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (fd_ < 0 || offset > size_ || size > size_ - offset) {
        Drop();
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < size;) {
        const std::size_t chunk = std::min(size - done, kMaxWrite);
        const ssize_t n = pwrite(fd_, bytes + done, chunk, static_cast<off_t>(offset + done));
        if (n <= 0) {
            Drop();  // its blocks go back at once
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += size;
#if defined(SYNC_FILE_RANGE_WRITE)
    sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#endif
}

#endif

bool SaveBytes(const char* path, const Options& options, const void* data, std::size_t size,
               std::string* error) {
    return Save(
        path, options, [data, size](Output& out) { return out.Write(data, size); }, error);
}

}  // namespace replacefile
