// A recording: one HXF file of one fringe count, each complex pixel the
// fringes' modulation times e^(i phi), phi the wrapped fringe phase, and an
// optional mask (a non-zero byte marks a valid pixel; without a mask block
// every pixel is valid).
//
// This reader is stricter than the HXF reader of the plug-in, which fills what
// a file leaves out with zeros: a recording's image block must cover every
// pixel (8 bytes each), a mask block (when the flag says there is one) every
// pixel too, and the image must hold at most kMostRecordingPixels pixels.  All
// of that is checked against the header and the file's length before anything
// is allocated; the file must be a regular file, opened without blocking.
#ifndef CALIB_RECORDINGS_RECORDINGFILE_H
#define CALIB_RECORDINGS_RECORDINGFILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace recordings {

// The largest recording read (that of a TIFF page: 8192 x 8192 pixels).
constexpr std::uint64_t kMostRecordingPixels = std::uint64_t(1) << 26;

struct Recording {
    int width = 0;   // columns
    int height = 0;  // rows
    // 2 * width * height floats: real and imaginary part of each pixel,
    // row-major (pixel r * width + c), as in the file.
    std::vector<float> pixels;
    // width * height bytes, or empty when the file has no mask block.
    std::vector<unsigned char> mask;

    std::size_t Pixels() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

// Reads the recording at path.  A problem is described as "PATH: reason".
bool ReadRecording(const std::string& path, Recording* recording, std::string* error);

// Checks a header (the 260 raw bytes) against a file of fileBytes bytes: the
// reason why it cannot be a recording, or an empty text.
std::string RecordingHeaderProblem(const unsigned char* header, std::uint64_t fileBytes);

// Writes a recording as an HXF file (a mask block only when mask is not
// empty), whole or not at all and never through a link at path.
bool WriteRecording(const std::string& path, const Recording& recording, std::string* error);

}  // namespace recordings

#endif
