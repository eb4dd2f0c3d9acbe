// Heat-map pictures of a map: a title, the values in a colour map over pixel
// axes (column x, row y), beside a colour bar with labelled ticks and the
// quantity and unit it shows; written as PNG.
#ifndef CALIB_TOOLS_COFTOOL_HEATMAP_H
#define CALIB_TOOLS_COFTOOL_HEATMAP_H

#include <cstddef>
#include <string>
#include <vector>

#include "colormap.h"
#include "maps.h"

namespace mapfiles {

// Where things go in the picture, in pixels from the top-left corner.
struct HeatMapLayout {
    int scale = 1;           // each map element becomes scale x scale pixels
    int mapX = 0, mapY = 0;  // top-left of the map
    int mapWidth = 0, mapHeight = 0;
    int barX = 0, barY = 0;  // top-left of the colour bar (high values on top)
    int barWidth = 0, barHeight = 0;
    int labelX = 0;             // left edge of the bar's tick labels
    int barLabelX = 0;          // centre of the bar's (turned) label
    int width = 0, height = 0;  // of the whole picture
};

// Layout for a map of rows x cols elements whose longest colour-bar tick
// label has labelChars characters.  Small maps are enlarged by a whole factor.
HeatMapLayout LayOutHeatMap(std::size_t rows, std::size_t cols, std::size_t labelChars);

struct Tick {
    double value;
    std::string label;
};

// Round tick values (1, 2 or 5 times a power of ten apart) within [lo, hi],
// labelled for people: fixed decimals as many as the step needs, a true minus
// sign, a power of ten only for very large or very small values.
std::vector<Tick> TicksFor(double lo, double hi);

// The label of value on an axis whose ticks are step apart.
std::string TickLabel(double value, double step);

// Characters (not bytes) of a UTF-8 text.
std::size_t TextLength(const std::string& text);

// What a heat map says about its values.
struct HeatMapText {
    std::string title;     // across the top
    std::string barLabel;  // beside the colour bar: quantity [unit]
    ColorMapKind colors = ColorMapKind::Viridis;
};

// The colour of non-finite elements.
constexpr Rgb kNoDataColor = {160, 160, 160};

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // width * height * 3, rows top to bottom
};

// Draws map with values lo (first colour) to hi (last colour); values
// outside are clamped.  Requires lo < hi and a map that is not empty.
Picture RenderHeatMap(const Map& map, double lo, double hi, const HeatMapText& text,
                      HeatMapLayout* layoutOut = nullptr);

bool WritePng(const std::string& path, const Picture& picture, std::string* error);

// The smallest and largest finite value; false when there is none.
bool FiniteRange(const Map& map, double* lo, double* hi);

}  // namespace mapfiles

#endif
