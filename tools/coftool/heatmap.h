// Heat-map pictures of a map: the values in a perceptual colour map beside a
// colour bar with labelled ticks, written as PNG.
#ifndef CALIB_TOOLS_COFTOOL_HEATMAP_H
#define CALIB_TOOLS_COFTOOL_HEATMAP_H

#include <cstddef>
#include <string>
#include <vector>

#include "colormap.h"
#include "maps.h"

namespace coftool {

// Where things go in the picture, in pixels from the top-left corner.
struct HeatMapLayout {
    int scale = 1;           // each map element becomes scale x scale pixels
    int mapX = 0, mapY = 0;  // top-left of the map
    int mapWidth = 0, mapHeight = 0;
    int barX = 0, barY = 0;  // top-left of the colour bar (high values on top)
    int barWidth = 0, barHeight = 0;
    int labelX = 0;             // left edge of the tick labels
    int width = 0, height = 0;  // of the whole picture
};

// Layout for a map of rows x cols elements whose longest tick label has
// labelChars characters.  Small maps are enlarged by a whole factor.
HeatMapLayout LayOutHeatMap(std::size_t rows, std::size_t cols, std::size_t labelChars);

struct Tick {
    double value;
    std::string label;
};

// Round tick values (1, 2 or 5 times a power of ten apart) within [lo, hi].
std::vector<Tick> TicksFor(double lo, double hi);

// The colour of non-finite elements.
constexpr Rgb kNoDataColor = {160, 160, 160};

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // width * height * 3, rows top to bottom
};

// Draws map with values lo (first colour) to hi (last colour); values
// outside are clamped.  Requires lo < hi and a map that is not empty.
Picture RenderHeatMap(const Map& map, double lo, double hi, HeatMapLayout* layoutOut = nullptr);

bool WritePng(const std::string& path, const Picture& picture, std::string* error);

// The smallest and largest finite value; false when there is none.
bool FiniteRange(const Map& map, double* lo, double* hi);

}  // namespace coftool

#endif
