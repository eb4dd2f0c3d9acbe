// The colour maps of heat maps: viridis (perceptual, for values of one sign),
// a diverging blue-white-red map for signed values centred on zero, and grey.
#ifndef CALIB_TOOLS_COFTOOL_COLORMAP_H
#define CALIB_TOOLS_COFTOOL_COLORMAP_H

#include <string>

namespace mapfiles {

enum class ColorMapKind { Viridis, Diverging, Grey };

struct Rgb {
    unsigned char r, g, b;
};

constexpr int kColorMapSize = 256;

// The colour for t in [0, 1] (clamped; NaN gives the low end): entry
// round(255 * t) of the table.
Rgb ColorOf(double t);
// Entry index (0 ... 255) of the table.
Rgb ColorEntry(int index);

// The same for another colour map.
Rgb ColorOf(double t, ColorMapKind kind);
Rgb ColorEntry(int index, ColorMapKind kind);

// The colour map named by text ("viridis", "diverging" or "rdbu", "grey" or
// "gray"); false for another name.  Inline: the program parses the name,
// the picture module draws with it.
inline bool ColorMapNamed(const std::string& name, ColorMapKind* kind) {
    if (name == "viridis")
        *kind = ColorMapKind::Viridis;
    else if (name == "diverging" || name == "rdbu")
        *kind = ColorMapKind::Diverging;
    else if (name == "grey" || name == "gray")
        *kind = ColorMapKind::Grey;
    else
        return false;
    return true;
}
// Every accepted name, for messages.
constexpr const char kColorMapNames[] = "viridis, diverging (rdbu), grey (gray)";

}  // namespace mapfiles

#endif
