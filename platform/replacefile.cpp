#include "replacefile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lowio.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

// Asks the device to start taking size bytes of fd at offset (only a hint:
// where the platform has no such request, or refuses it, nothing happens).
void StartWriteBack(int fd, std::uint64_t offset, std::uint64_t size) {
#if defined(__linux__)
    sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)size;
#endif
}

// Runs produce on fd; on failure the cause is in *code.  With startWriteBack,
// large writes go on to the device at once (a temporary file that is flushed
// before it replaces the target).
bool Produce(const Producer& produce, int fd, std::uint64_t* written, int* code,
             bool startWriteBack = false) {
    Output output(fd, startWriteBack);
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

}  // namespace

// No draft on this platform: it has no unnamed temporary file.
struct Draft::State {};

namespace {

bool SaveTo(const std::string& path, const Options& options, const Producer& produce,
            std::string* error, Draft::State* /*draft*/, int* replaced) {
    *replaced = -1;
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

// True when the file (open as fd, or else named path) carries extended
// attributes beyond its security label, such as an access list, which a new
// file would not have.
bool HasExtendedAttributes(int fd, const char* path = nullptr) {
#if defined(__linux__)
    char names[1024];
    const ssize_t length =
        fd >= 0 ? flistxattr(fd, names, sizeof names) : llistxattr(path, names, sizeof names);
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
    (void)path;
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

// The permission a temporary file is made with: owner-only until it has the
// old file's mode, so that the content is not readable by more users than the
// target's.
mode_t TemporaryMode(const struct stat* old, const Options& options) {
    return old != nullptr ? 0600 : static_cast<mode_t>(options.newFileMode) & 0777;
}

// Gives the temporary file the owner of the existing file old (when not null),
// first: a change of owner clears set-id bits, which the mode, given last,
// restores.  False when that owner cannot be given and ownerRequired.
bool TakeOwner(const Temporary& temporary, const struct stat* old, bool ownerRequired) {
    struct stat made;
    if (fstat(temporary.fd, &made) != 0) {
        return false;
    }
    return old == nullptr || (made.st_uid == old->st_uid && made.st_gid == old->st_gid) ||
           fchown(temporary.fd, old->st_uid, old->st_gid) == 0 || !ownerRequired;
}

#if defined(__linux__)
// Writes that go from memory to the device while the caller goes on: the
// system's submission and completion rings, on a file open for direct writes.
// The memory of a queued write must stay as it is until Settle has returned.
// Where the system offers no rings (or refuses them), Open says so and the
// writes are made the ordinary way.
class AsyncWrites {
  public:
    AsyncWrites() = default;
    ~AsyncWrites() { Close(); }
    AsyncWrites(const AsyncWrites&) = delete;
    AsyncWrites& operator=(const AsyncWrites&) = delete;

    bool Open() {
        Close();
        struct io_uring_params params;
        std::memset(&params, 0, sizeof params);
        const long made = syscall(SYS_io_uring_setup, kDepth, &params);
        if (made < 0) {
            return false;
        }
        ring_ = static_cast<int>(made);
        failed_ = false;
        const std::size_t submitBytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
        const std::size_t completeBytes =
            params.cq_off.cqes + params.cq_entries * sizeof(struct io_uring_cqe);
        const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
        submitBytes_ = single ? std::max(submitBytes, completeBytes) : submitBytes;
        completeBytes_ = single ? 0 : completeBytes;
        submitRing_ = Map(submitBytes_, IORING_OFF_SQ_RING);
        completeRing_ = single ? submitRing_ : Map(completeBytes_, IORING_OFF_CQ_RING);
        entriesBytes_ = params.sq_entries * sizeof(struct io_uring_sqe);
        entries_ = static_cast<struct io_uring_sqe*>(Map(entriesBytes_, IORING_OFF_SQES));
        if (submitRing_ == nullptr || completeRing_ == nullptr || entries_ == nullptr) {
            Close();
            return false;
        }
        auto* submit = static_cast<unsigned char*>(submitRing_);
        auto* complete = static_cast<unsigned char*>(completeRing_);
        submitTail_ = reinterpret_cast<unsigned*>(submit + params.sq_off.tail);
        submitMask_ = *reinterpret_cast<unsigned*>(submit + params.sq_off.ring_mask);
        submitOrder_ = reinterpret_cast<unsigned*>(submit + params.sq_off.array);
        completeHead_ = reinterpret_cast<unsigned*>(complete + params.cq_off.head);
        completeTail_ = reinterpret_cast<unsigned*>(complete + params.cq_off.tail);
        completeMask_ = *reinterpret_cast<unsigned*>(complete + params.cq_off.ring_mask);
        completions_ = reinterpret_cast<struct io_uring_cqe*>(complete + params.cq_off.cqes);
        // Never more writes in flight than the rings have room for.
        room_ = std::min(params.sq_entries, params.cq_entries);
        return true;
    }
    bool Active() const { return ring_ >= 0; }

    // Queues the write of size bytes (at most 2 GiB - 1) at data to fd at
    // offset.  False when it could not be queued: nothing of it is written.
    bool Submit(int fd, const void* data, std::size_t size, std::uint64_t offset) {
        if (ring_ < 0 || size > 0x7FFFFFFFu || (inFlight_ == room_ && !Reap(1))) {
            return false;
        }
        const unsigned tail = *submitTail_;  // only this side writes it
        const unsigned slot = tail & submitMask_;
        struct io_uring_sqe& entry = entries_[slot];
        std::memset(&entry, 0, sizeof entry);
        entry.opcode = IORING_OP_WRITE;
        entry.fd = fd;
        entry.addr = reinterpret_cast<std::uintptr_t>(data);
        entry.len = static_cast<std::uint32_t>(size);
        entry.off = offset;
        entry.user_data = size;
        submitOrder_[slot] = slot;
        __atomic_store_n(submitTail_, tail + 1, __ATOMIC_RELEASE);
        long taken;
        do {
            taken = syscall(SYS_io_uring_enter, ring_, 1u, 0u, 0u, nullptr, 0);
        } while (taken < 0 && errno == EINTR);
        if (taken != 1) {
            // Not taken: the entry is never submitted, as nothing else asks
            // the system to take entries; the rings are given up.
            failed_ = true;
            return false;
        }
        ++inFlight_;
        return true;
    }

    // Waits for every queued write; false when any of them failed or wrote
    // less than it was given.
    bool Settle() {
        if (inFlight_ > 0 && !Reap(inFlight_)) {
            failed_ = true;
        }
        return !failed_;
    }

    // Settles, then gives the rings back.
    void Close() {
        if (ring_ < 0) {
            return;
        }
        Settle();
        if (entries_ != nullptr) {
            munmap(entries_, entriesBytes_);
        }
        if (completeRing_ != nullptr && completeRing_ != submitRing_) {
            munmap(completeRing_, completeBytes_);
        }
        if (submitRing_ != nullptr) {
            munmap(submitRing_, submitBytes_);
        }
        close(ring_);  // also ends what could not be waited for
        ring_ = -1;
        submitRing_ = completeRing_ = nullptr;
        entries_ = nullptr;
        inFlight_ = 0;
    }

  private:
    static constexpr unsigned kDepth = 64;

    void* Map(std::size_t bytes, off_t part) {
        void* at =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_, part);
        return at == MAP_FAILED ? nullptr : at;
    }

    // Takes the finished writes until at least least have been taken (waiting
    // for them), and notes how they went; false when the system could not be
    // asked.
    bool Reap(unsigned least) {
        unsigned taken = 0;
        for (;;) {
            unsigned head = *completeHead_;  // only this side writes it
            const unsigned tail = __atomic_load_n(completeTail_, __ATOMIC_ACQUIRE);
            for (; head != tail; ++head, ++taken) {
                const struct io_uring_cqe& done = completions_[head & completeMask_];
                if (done.res < 0 || static_cast<std::uint64_t>(done.res) != done.user_data) {
                    failed_ = true;
                }
                --inFlight_;
            }
            __atomic_store_n(completeHead_, head, __ATOMIC_RELEASE);
            if (taken >= least) {
                return true;
            }
            const long asked = syscall(SYS_io_uring_enter, ring_, 0u, least - taken,
                                       static_cast<unsigned>(IORING_ENTER_GETEVENTS), nullptr, 0);
            if (asked < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    int ring_ = -1;
    void* submitRing_ = nullptr;
    void* completeRing_ = nullptr;
    struct io_uring_sqe* entries_ = nullptr;
    std::size_t submitBytes_ = 0;
    std::size_t completeBytes_ = 0;
    std::size_t entriesBytes_ = 0;
    unsigned* submitTail_ = nullptr;
    unsigned submitMask_ = 0;
    unsigned* submitOrder_ = nullptr;
    unsigned* completeHead_ = nullptr;
    unsigned* completeTail_ = nullptr;
    unsigned completeMask_ = 0;
    struct io_uring_cqe* completions_ = nullptr;
    unsigned room_ = 0;
    unsigned inFlight_ = 0;
    bool failed_ = false;
};
#endif

}  // namespace

// A draft's temporary file and what its Begin found, against which the save
// compares what it finds.
struct Draft::State {
    Temporary temporary;  // unnamed; fd -1 once a save has taken it over
    Options options;
    std::string path;      // the target, after its symbolic links
    bool existed = false;  // whether the target was there at Begin ...
    struct stat old {};    // ... and what it was
    struct stat folder {};
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    bool direct = false;  // the file is open for writes straight from memory
    bool failed = false;
#if defined(__linux__)
    // Direct writes queued while the work goes on; the file has its whole
    // blocks' length from the start, and its own length once they are done.
    AsyncWrites queue;
#endif
};

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the draft holds the whole content of a save of path, with options,
// over the existing file old (null: a new file), in folder.
bool Fits(const Draft::State& draft, const std::string& path, const std::string& folder,
          const struct stat* old, const Options& options) {
    if (draft.temporary.fd < 0 || draft.failed || draft.written != draft.size ||
        draft.options.newFileMode != options.newFileMode ||
        draft.options.keepLinks != options.keepLinks ||
        draft.options.unnamedTemporary != options.unnamedTemporary || draft.path != path ||
        draft.existed != (old != nullptr)) {
        return false;
    }
    if (old != nullptr && (!SameFile(draft.old, *old) || draft.old.st_mode != old->st_mode ||
                           draft.old.st_uid != old->st_uid || draft.old.st_gid != old->st_gid ||
                           draft.old.st_nlink != old->st_nlink)) {
        return false;
    }
    struct stat place;
    return stat(folder.empty() ? "." : folder.c_str(), &place) == 0 &&
           SameFile(place, draft.folder);
}

// Closes a draft's temporary file (which has no name): its room is given back
// before the content is written another way.
void Drop(Draft::State* draft) {
#if defined(__linux__)
    if (draft != nullptr) {
        draft->queue.Close();
    }
#endif
    if (draft != nullptr && draft->temporary.fd >= 0) {
        lowio::Close(draft->temporary.fd);
        draft->temporary.fd = -1;
    }
}

// Waits for the draft's queued writes and gives its file the content's length;
// a write that failed, or did less than it was given, leaves the draft unused.
void Settle(Draft::State* draft) {
#if defined(__linux__)
    if (draft == nullptr || !draft->queue.Active()) {
        return;
    }
    const bool done = draft->queue.Settle();
    draft->queue.Close();
    if (!done || (draft->temporary.fd >= 0 &&
                  ftruncate(draft->temporary.fd, static_cast<off_t>(draft->size)) != 0)) {
        draft->failed = true;
    }
#else
    (void)draft;
#endif
}

// Writes the content to a temporary file beside path that takes the mode and
// owner of the existing file old (when not null) and renames it over path.
// Without ownerRequired, an owner that cannot be given is not kept.  A draft
// (when not null) that fits the save is that temporary file, with the content
// already in it; one that does not is dropped.
Outcome Replace(const std::string& path, const struct stat* old, bool ownerRequired,
                const Options& options, const Producer& produce, std::string* error,
                Draft::State* draft) {
    std::string folder, name;
    SplitPath(path, &folder, &name);
    Temporary temporary;
    Settle(draft);
    const bool drafted = draft != nullptr && Fits(*draft, path, folder, old, options);
    if (drafted) {
        temporary = draft->temporary;
        draft->temporary.fd = -1;
        RemoveLeftovers(folder, name);
    } else {
        Drop(draft);
        if (!CreateTemporary(folder, name, TemporaryMode(old, options), options, &temporary)) {
            return Outcome::InPlace;
        }
    }
    auto discard = [&temporary]() {
        lowio::Close(temporary.fd);
        if (!temporary.unnamed) {
            unlink(temporary.name.c_str());
        }
    };
    if (!drafted && !TakeOwner(temporary, old, ownerRequired)) {
        discard();
        return Outcome::InPlace;
    }
    std::uint64_t written = 0;
    int code = 0;
    if (!drafted && !Produce(produce, temporary.fd, &written, &code, true)) {
        discard();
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

// A save that replaced the existing file returns the descriptor it held of the
// old file in *replaced, still open, for the caller to close; otherwise -1.
bool SaveTo(std::string path, const Options& options, const Producer& produce, std::string* error,
            Draft::State* draft, int* replaced) {
    *replaced = -1;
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
        Drop(draft);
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
        if (outcome == Outcome::Replaced) {
            *replaced = fd;
            return true;
        }
        if (outcome == Outcome::Failed) {
            lowio::Close(fd);
            return false;
        }
        if (!options.keepLinks) {
            const int code = errno;
            lowio::Close(fd);
            return Fail(error, "cannot replace " + given, code);
        }
    }
    Drop(draft);
    return WriteInPlace(fd, regular, given, produce, false, error);
}

#endif

}  // namespace

// Writes smaller than this are left to the final flush.
constexpr std::size_t kWriteBackLeast = std::size_t{1} << 20;

bool Output::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::uint64_t start = written_;
    const std::size_t total = size;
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
    if (error_ == 0 && startWriteBack_ && total >= kWriteBackLeast) {
        StartWriteBack(fd_, start, total);
    }
    return error_ == 0;
}

Draft::Draft() = default;

Draft::~Draft() {
    Discard();
    EndCloser();
}

void Draft::StartCloser() {
    if (closing_.joinable()) {
        return;
    }
    closeEnd_ = false;
    try {
        closing_ = std::thread(&Draft::Closer, this);
    } catch (...) {
        // No thread (std::system_error): CloseLater closes at once.
    }
}

void Draft::Closer() {
    std::unique_lock<std::mutex> lock(closeMutex_);
    for (;;) {
        closeCue_.wait(lock, [this] { return closeFd_ >= 0 || closeEnd_; });
        if (closeFd_ < 0) {
            return;
        }
        const int fd = closeFd_;
        lock.unlock();
        lowio::Close(fd);
        lock.lock();
        closeFd_ = -1;
        closeCue_.notify_all();
    }
}

void Draft::CloseLater(int fd) {
    StartCloser();
    if (!closing_.joinable()) {
        lowio::Close(fd);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(closeMutex_);
        closeCue_.wait(lock, [this] { return closeFd_ < 0; });
        closeFd_ = fd;
    }
    closeCue_.notify_all();
}

void Draft::EndCloser() {
    if (!closing_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(closeMutex_);
        closeEnd_ = true;
    }
    closeCue_.notify_all();
    closing_.join();
}

bool Draft::Active() const {
#if defined(_WIN32)
    return false;
#else
    return state_ != nullptr && state_->temporary.fd >= 0;
#endif
}

void Draft::Settle() {
#if !defined(_WIN32)
    replacefile::Settle(state_.get());
#endif
}

void Draft::Discard() {
#if !defined(_WIN32)
    Drop(state_.get());
#endif
    state_.reset();
}

bool Draft::Begin(const char* path, const Options& options, std::uint64_t size) {
    Discard();
#if defined(O_TMPFILE) && !defined(_WIN32)
    if (path == nullptr || *path == '\0' || !options.unnamedTemporary) {
        return false;
    }
    // A file-size limit below the content: a write beyond it would end the
    // process (or fail) during the work, not at the save as without a draft.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(limit.rlim_cur) < (size + kBlock - 1) / kBlock * kBlock) {
        return false;
    }
    auto state = std::make_unique<State>();
    state->options = options;
    state->size = size;
    state->path = path;
    // The target as Save will find it, seen without opening it: a file that
    // Save would write in place, or refuse, gets no draft.
    if (options.keepLinks && !FollowLinks(&state->path)) {
        return false;
    }
    struct stat info;
    const bool found = lstat(state->path.c_str(), &info) == 0;
    if (found && !S_ISLNK(info.st_mode)) {
        if (!S_ISREG(info.st_mode) ||
            faccessat(AT_FDCWD, state->path.c_str(), W_OK, AT_EACCESS) != 0 ||
            (options.keepLinks &&
             (info.st_nlink != 1 || HasExtendedAttributes(-1, state->path.c_str())))) {
            return false;
        }
        state->existed = true;
        state->old = info;
    } else if (!found && errno != ENOENT) {
        return false;
    }
    // Otherwise a new file (without keepLinks, also where a symbolic link
    // stands at the name: the link is replaced).
    std::string folder, name;
    SplitPath(state->path, &folder, &name);
    const char* place = folder.empty() ? "." : folder.c_str();
    if (stat(place, &state->folder) != 0) {
        return false;
    }
    Temporary& temporary = state->temporary;
    temporary.name = folder + TemporaryName(name, ProcessId());
    temporary.unnamed = true;
    const mode_t mode = TemporaryMode(state->existed ? &state->old : nullptr, options);
    temporary.fd = open(place, O_TMPFILE | O_WRONLY | O_CLOEXEC | O_DIRECT, mode);
    state->direct = temporary.fd >= 0;
    if (temporary.fd < 0) {
        temporary.fd = open(place, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    }
    if (temporary.fd < 0) {
        return false;
    }
    if (!TakeOwner(temporary, state->existed ? &state->old : nullptr, options.keepLinks)) {
        Drop(state.get());
        return false;
    }
#if defined(__linux__)
    // Direct writes into a file already as long as they reach run while the
    // work goes on; where that cannot be set up, each write is done when it
    // is made.
    const std::uint64_t blocks = (size + kBlock - 1) / kBlock * kBlock;
    if (state->direct && blocks <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
        state->queue.Open() && ftruncate(temporary.fd, static_cast<off_t>(blocks)) != 0) {
        state->queue.Close();
    }
#endif
    if (state->existed) {
        StartCloser();  // for the replaced file's last close
    }
    state_ = std::move(state);
    return true;
#else
    (void)path;
    (void)options;
    (void)size;
    return false;
#endif
}

bool Draft::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
#if defined(_WIN32)
    (void)offset;
    (void)data;
    (void)size;
    return false;
#else
    if (!Active() || state_->failed) {
        return false;
    }
    State& state = *state_;
    const std::uint64_t end = offset + size;
    const std::uint64_t blocks = (state.size + kBlock - 1) / kBlock * kBlock;
    if (offset > state.size || size > blocks - offset) {
        state.failed = true;
        return false;
    }
    const int fd = state.temporary.fd;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const bool aligned = offset % kBlock == 0 && size % kBlock == 0 &&
                         reinterpret_cast<std::uintptr_t>(data) % kBlock == 0;
    // A write the file system does not take straight from memory, and any
    // write not of whole blocks, goes through the system's cache instead, as
    // do all later writes.
    auto throughCache = [&state, fd]() {
        state.direct = false;
        return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT) == 0;
    };
#if defined(__linux__)
    // Queued writes are whole blocks from aligned memory.  Anything else, and
    // everything after a write the queue does not take, is written when it is
    // made, after what is queued has finished (and the file has its length).
    std::size_t queued = 0;
    if (state.queue.Active() && state.direct && aligned) {
        while (queued < size) {
            const std::size_t chunk = std::min(size - queued, kMaxWrite);
            if (!state.queue.Submit(fd, bytes + queued, chunk, offset + queued)) {
                break;
            }
            queued += chunk;
        }
        if (queued == size) {
            state.written += std::min(end, state.size) - offset;
            return true;
        }
    }
    if (state.queue.Active()) {
        replacefile::Settle(&state);
        if (state.failed) {
            return false;
        }
    }
#else
    const std::size_t queued = 0;
#endif
    if (state.direct && !aligned && !throughCache()) {
        state.failed = true;
        return false;
    }
    for (std::size_t done = queued; done < size;) {
        const std::size_t chunk = std::min(size - done, kMaxWrite);
        const ssize_t n = pwrite(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINVAL && state.direct && throughCache()) {
            continue;
        }
        if (n <= 0) {
            state.failed = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!state.direct) {
        StartWriteBack(fd, offset, size);
    }
    if (end > state.size && ftruncate(fd, static_cast<off_t>(state.size)) != 0) {
        state.failed = true;
        return false;
    }
    state.written += std::min(end, state.size) - offset;
    return true;
#endif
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
    bool saved = false;
    int replaced = -1;
    if (path == nullptr || *path == '\0') {
        saved = Fail(error, "cannot write a file without a name", ENOENT);
    } else {
        saved = SaveTo(path, options, produce, error,
                       draft != nullptr ? draft->state_.get() : nullptr, &replaced);
    }
    if (draft != nullptr) {
        draft->Discard();
        if (replaced >= 0) {
            draft->CloseLater(replaced);
            replaced = -1;
        }
    }
    if (replaced >= 0) {
        lowio::Close(replaced);
    }
    return saved;
}

bool SaveBytes(const char* path, const Options& options, const void* data, std::size_t size,
               std::string* error, Draft* draft) {
    return Save(
        path, options, [data, size](Output& out) { return out.Write(data, size); }, error, draft);
}

}  // namespace replacefile
