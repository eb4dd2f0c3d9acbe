// Grey camera images (8- or 16-bit PNG or TIFF, one sample a pixel) read
// with their raw values, and 8- or 16-bit grey PNG pictures written, for the
// phase-shifted patterns and the camera's images of them.
#ifndef CALIB_TOOLS_COFTOOL_GRAYIMAGE_H
#define CALIB_TOOLS_COFTOOL_GRAYIMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace mapfiles {

struct GrayImage {
    int width = 0;
    int height = 0;
    int bits = 0;                // 8 or 16
    std::vector<float> values;   // width * height, row-major, the file's values
    double Largest() const { return bits == 16 ? 65535.0 : 255.0; }
};

// Reads a grey PNG (by its signature) or TIFF file of at most 67108864 pixels,
// opened without blocking (a regular file only).  Colour, palette and alpha
// images and other depths are refused.
bool ReadGrayImage(const std::string& path, GrayImage* image, std::string* error);

// Writes a grey PNG of width x height samples: bytes (8-bit), or 16-bit values
// when wide is not null.  Whole or not at all, never through a link.
bool WriteGrayPng(const std::string& path, int width, int height, const unsigned char* bytes,
                  const std::uint16_t* wide, std::string* error);

}  // namespace mapfiles

#endif
