// The perceptual colour map used for heat maps.
#ifndef CALIB_TOOLS_COFTOOL_COLORMAP_H
#define CALIB_TOOLS_COFTOOL_COLORMAP_H

namespace coftool {

struct Rgb {
    unsigned char r, g, b;
};

constexpr int kColorMapSize = 256;

// The colour for t in [0, 1] (clamped; NaN gives the low end): entry
// round(255 * t) of the table.
Rgb ColorOf(double t);
// Entry index (0 ... 255) of the table.
Rgb ColorEntry(int index);

}  // namespace coftool

#endif
