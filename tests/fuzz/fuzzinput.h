// The file through which a fuzz target hands its input to the code under test,
// which reads files by name.  One file per process, removed at exit.
#ifndef CALIB_TESTS_FUZZ_FUZZINPUT_H
#define CALIB_TESTS_FUZZ_FUZZINPUT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// TMPDIR/<stem>-<pid><ending>, made the first time it is asked for.
inline const std::string& FuzzInputPath(const char* stem, const char* ending) {
    static std::string path;
    if (path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-" +
               std::to_string(getpid()) + ending;
        std::atexit([] { unlink(path.c_str()); });
    }
    return path;
}

// Replaces the file's content with the input; a failure ends the run.
inline void WriteFuzzInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || (size > 0 && std::fwrite(data, 1, size, out) != size))
        std::abort();
    if (std::fclose(out) != 0)
        std::abort();
}

#endif
