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
// (suffix "errors", "mask", ...) puts ".SUFFIX" before the ending.
std::string StreamOutputPath(const std::string& dir, const StreamInput& input,
                             const std::string& suffix);

// Runs the stream; prints progress on the standard error when it is a
// terminal.  Returns the command's status.
int ApplyStream(const std::string& tablePath, const std::vector<std::string>& inputs,
                const std::string& outDir, const std::string* maskPath);

}  // namespace coftool

#endif
