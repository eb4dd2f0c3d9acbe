// Child program for the tests of the process runner.  Prints each argument on
// a line of its own as [text], then the variable named by the environment
// variable ARGECHO_SHOW (NAME=value, or NAME unset), then its working folder, then
// copies its standard input to the standard output.  Writes "to stderr" on the
// standard error stream and exits with the status given in ARGECHO_EXIT.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        std::printf("[%s]\n", argv[i]);
    const char* show = std::getenv("ARGECHO_SHOW");
    if (show != nullptr) {
        const char* value = std::getenv(show);
        if (value != nullptr) {
            std::printf("%s=%s\n", show, value);
        } else {
            std::printf("%s unset\n", show);
        }
    }
    char cwd[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    std::printf("cwd=%s\n", n > 0 && n < sizeof cwd ? cwd : "?");
    int c;
    while ((c = std::getchar()) != EOF)
        std::putchar(c);
    std::fputs("to stderr", stderr);
    const char* status = std::getenv("ARGECHO_EXIT");
    return status != nullptr ? std::atoi(status) : 0;
}
