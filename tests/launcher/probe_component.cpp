// A component that stands in for Torvane's in the launcher tests.  It does what
// the environment asks of it:
//   PROBE_OUTPUT=TEXT   writes TEXT through the runtime's normal output
//   PROBE_ERROR=TEXT    writes TEXT through the runtime's error output
//   PROBE_ARGS=FILE     writes the component path and every argument to FILE,
//                       each followed by a NUL
//   PROBE_FIGURE_MS=D   opens a figure that closes D milliseconds later
//   PROBE_MARKER=FILE   with PROBE_FIGURE_MS: writes "closed" to FILE when the
//                       figure closes
//   PROBE_DUMPABLE=FILE writes whether the process may be dumped (0 or 1) to FILE
//   PROBE_RESULT=N      returns N (default 0)
//   PROBE_MATLAB=1      runs the component's MATLAB main function Torvane with
//                       the command line and returns its result; where it
//                       cannot run, writes the reason and returns 99
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mclmcrrt.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

std::string marker;

void WriteMarker(int, void*) {
    if (std::FILE* file = std::fopen(marker.c_str(), "wb")) {
        std::fputs("closed", file);
        std::fclose(file);
    }
}

}  // namespace

MCL_COMPONENT_MAIN(Torvane) {
    if (const char* text = std::getenv("PROBE_OUTPUT"))
        mclWriteOutput(text);
    if (const char* text = std::getenv("PROBE_ERROR"))
        mclWriteError(text);
    if (const char* path = std::getenv("PROBE_ARGS")) {
        if (std::FILE* file = std::fopen(path, "wb")) {
            const char* directory = mclComponentPath();
            std::fputs(directory != nullptr ? directory : "(none)", file);
            std::fputc('\0', file);
            for (int k = 0; k < argc; ++k) {
                std::fputs(argv[k], file);
                std::fputc('\0', file);
            }
            std::fclose(file);
        }
    }
    if (const char* delay = std::getenv("PROBE_FIGURE_MS")) {
        const char* path = std::getenv("PROBE_MARKER");
        marker = path != nullptr ? path : "";
        int figure = mclOpenFigure("probe", marker.empty() ? nullptr : WriteMarker, nullptr);
        mclCloseFigureAfter(figure, std::atoi(delay));
    }
#if defined(__linux__)
    if (const char* path = std::getenv("PROBE_DUMPABLE")) {
        if (std::FILE* file = std::fopen(path, "wb")) {
            std::fprintf(file, "%d", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
            std::fclose(file);
        }
    }
#endif
    if (const char* matlab = std::getenv("PROBE_MATLAB"); matlab != nullptr && matlab[0] == '1') {
        char reason[256];
        const int result = mclRunMatlabMain("Torvane", argc, argv, reason, sizeof reason);
        if (result != MCL_MATLAB_UNAVAILABLE)
            return result;
        mclWriteError(reason);
        return 99;
    }
    const char* result = std::getenv("PROBE_RESULT");
    return result != nullptr ? std::atoi(result) : 0;
}
