// coftool apply TABLE IN... --out-dir DIR: one loaded table applied to many
// phase maps (files, the maps of a folder, the pages of a multi-page TIFF or
// of a 3-D .npy stack), reading the next map and writing the last heights
// while the present ones are computed.
#ifndef CALIB_TOOLS_COFTOOL_APPLYSTREAM_H
#define CALIB_TOOLS_COFTOOL_APPLYSTREAM_H

#include <cstddef>
#include <string>
#include <vector>

namespace coftool {

// One map of the stream: a file, and the page of it (npos: the file is one map).
struct StreamInput {
    std::string path;
    std::size_t page = static_cast<std::size_t>(-1);
};

// The path in dir of an output of input: its file name for a one-map input,
// NAME-PPPP.EXT for page PPPP of a stack (numbered from 0); a side output
// (suffix "errors", "sigma", ...) puts ".SUFFIX" before the ending, which is
// the input's unless ending (".npy") is given.
std::string StreamOutputPath(const std::string& dir, const StreamInput& input,
                             const std::string& suffix, const std::string& ending = "");

// Whether the arguments of apply (after the command's name) ask for the
// stream: an option --out-dir before any "--".
bool WantsStream(int argc, char** argv);

// The lines of apply's help about the stream.
extern const char kApplyStreamHelp[];

// coftool apply TABLE IN... --out-dir DIR [options]: parses the options and
// runs the stream (help() for --help); prints progress on the standard error
// when it is a terminal.  Returns the command's status.
int ApplyStreamCommand(int argc, char** argv, int (*help)());

}  // namespace coftool

#endif
