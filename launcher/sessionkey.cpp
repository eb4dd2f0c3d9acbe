/*
 * Reads a session key from a small file straight into a memory page of its own, and wipes it
 * again. Loading first forgets any earlier key, then gets the page, opens the file without
 * following a link, checks it through the open handle and reads it whole. Take ends each load that
 * got as far as an open file: it either terminates the text and marks it held, or wipes what was
 * read. The page outlives a wipe and is reused by the next load; only the destructor gives it
 * back.
 */
#include "sessionkey.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include "programfolder.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The characters that the file holds, in full; false with the reason.
bool WholeFileLength(std::size_t size, std::string* why) {
    // The two spare bytes leave room for "\r\n". This is also the only bound on what is read into
    // the page, and it keeps the subtraction in WellEnded from wrapping below zero.
    if (size < SessionKey::kLength || size > SessionKey::kLength + 2) {
        *why = "it is " + std::to_string(size) + " bytes long, not the " +
               std::to_string(SessionKey::kLength) + " characters of a session key";
        return false;
    }
    return true;
}

// The key followed by nothing, "\n" or "\r\n"; false with the reason.
bool WellEnded(const char* text, std::size_t size, std::string* why) {
    const char* end = text + SessionKey::kLength;
    const std::size_t rest = size - SessionKey::kLength;
    // A lone "\r" is refused: rest is 1, but end[0] is not '\n'. With rest 0 the first test
    // settles it and end is not read.
    if (rest == 0 || (rest == 1 && end[0] == '\n') ||
        (rest == 2 && end[0] == '\r' && end[1] == '\n'))
        return true;
    *why = "it holds more than the " + std::to_string(SessionKey::kLength) +
           " characters of a session key and a line end";
    return false;
}

}  // namespace

SessionKey::~SessionKey() {
    // The wipe has to come before the release, while the page can still be written.
    Forget();
#if defined(_WIN32)
    if (text_ != nullptr)
        VirtualFree(text_, 0, MEM_RELEASE);
#else
    if (text_ != nullptr)
        munmap(text_, size_);
#endif
}

// A page of its own for the key: locked in memory where the system allows it
// (so that it is never swapped out) and left out of core dumps.
bool SessionKey::Reserve() {
    if (text_ != nullptr)
        return true;
#if defined(_WIN32)
    size_ = 4096;
    text_ = static_cast<char*>(VirtualAlloc(nullptr, size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (text_ == nullptr)
        return false;
    VirtualLock(text_, size_);
#else
    const long page = sysconf(_SC_PAGESIZE);
    size_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, not null; text_ stays null, so Forget and the
    // destructor skip it.
    if (memory == MAP_FAILED)
        return false;
    text_ = static_cast<char*>(memory);
#if defined(MADV_DONTDUMP)
    madvise(text_, size_, MADV_DONTDUMP);
#endif
    mlock(text_, size_);  // best effort: an RLIMIT_MEMLOCK of 0 refuses it
#endif
    return true;
}

void SessionKey::Forget() {
    if (text_ != nullptr) {
        // Writing through volatile keeps the compiler from dropping these stores as dead. The
        // whole page is cleared, not just the key, and a repeated call does no harm.
        volatile char* p = text_;
        for (std::size_t k = 0; k < size_; ++k)
            p[k] = 0;
    }
    held_ = false;
#if !defined(_WIN32)
    // A negative value means there is nothing to restore. The flag goes back only after the page
    // is zeroed, so the process is not dumpable again while the key is in it.
    if (wasDumpable_ >= 0) {
        prctl(PR_SET_DUMPABLE, static_cast<unsigned long>(wasDumpable_), 0, 0, 0);
        wasDumpable_ = -1;
    }
#endif
}

// Holds the key just read, or forgets what was read.
bool SessionKey::Take(bool ok) {
    if (!ok) {
        Forget();
        return false;
    }
    // Overwrites the line end, if any: after a file ending in "\r\n" the '\r' becomes the
    // terminator and the text is exactly kLength characters long.
    text_[kLength] = '\0';
    held_ = true;
    return true;
}

#if defined(_WIN32)

bool SessionKey::Load(const std::string& path, std::string* why) {
    Forget();
    if (!Reserve()) {
        *why = "no memory for the key";
        return false;
    }
    std::wstring wide;
    if (!programfolder::ToWide(path, &wide)) {
        *why = "its path cannot be represented";
        return false;
    }
    // The reparse flag opens a link itself instead of its target, so the attribute check below can
    // refuse it. Sharing for reading only keeps others from opening the file for writing
    // meanwhile.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? std::string("it does not exist")
                   : "cannot open it (error " + std::to_string(error) + ")";
        return false;
    }
    // Zeroed because the test below may stop at GetFileType, and the choice of reason then still
    // reads the attributes.
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = false;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        *why = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                   ? "it is a symbolic link"
                   : "it is not a regular file";
    } else if (info.nFileSizeHigh != 0 || !WholeFileLength(info.nFileSizeLow, why)) {
        // WholeFileLength was skipped in this case and set no reason. The low half alone would
        // mislead: a file of 4 GiB plus kLength bytes has a low half of kLength.
        if (info.nFileSizeHigh != 0)
            *why = "it is far too long for a session key";
    } else {
        const DWORD size = info.nFileSizeLow;
        DWORD got = 0;
        ok = ReadFile(file, text_, size, &got, nullptr) && got == size;
        if (!ok) {
            *why = "cannot read it whole";
        } else {
            ok = WellEnded(text_, size, why);
        }
    }
    CloseHandle(file);
    return Take(ok);
}

#else

bool SessionKey::Load(const std::string& path, std::string* why) {
    Forget();
    if (!Reserve()) {
        *why = std::string("no memory for the key (") + std::strerror(errno) + ")";
        return false;
    }
    // No core file, and no other process of the user, may see the key.
    const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    // Remembered only if the flag was really changed; if it was already 0, Forget leaves it alone.
    // After a successful load it stays off until Forget.
    if (dumpable > 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
        wasDumpable_ = dumpable;

    // O_NOFOLLOW makes a link in the last path component fail with ELOOP. O_NONBLOCK keeps the
    // open from hanging on a FIFO, which the regular-file test then refuses.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = errno == ELOOP    ? std::string("it is a symbolic link")
               : errno == ENOENT ? std::string("it does not exist")
                                 : std::string("cannot open it (") + std::strerror(errno) + ")";
        Forget();
        return false;
    }
    struct stat info;
    bool ok = false;
    // Examines the open descriptor, not the path, so the checks apply to the very file that is
    // read even if the name is replaced.
    if (fstat(fd, &info) != 0) {
        *why = std::string("cannot examine it (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(info.st_mode)) {
        *why = "it is not a regular file";
    } else if (info.st_uid != geteuid()) {
        *why = "it is not owned by the user running the program (its owner is user " +
               std::to_string(info.st_uid) + ")";
    } else if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        // For example, mode 0644 shares the bits 044 with the group and others mask and is
        // refused, while 0600 passes.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *why = std::string("other users may access it (mode ") + mode +
               "); it must be readable by its owner only (chmod 600)";
    } else if (WholeFileLength(static_cast<std::size_t>(info.st_size), why)) {
        const std::size_t size = static_cast<std::size_t>(info.st_size);
        std::size_t got = 0;
        // A read may return less than asked, so it continues at text_ + got. An interrupted read
        // is retried; an error or an early end leaves got below size.
        while (got < size) {
            const ssize_t n = read(fd, text_ + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // One more read must find the end of the file: a byte appended since fstat makes it return
        // 1, and the key is refused.
        char extra = 0;
        if (got != size || read(fd, &extra, 1) != 0) {
            *why = "it changed while it was read";
        } else {
            ok = WellEnded(text_, size, why);
        }
    }
    close(fd);
    return Take(ok);
}

#endif
