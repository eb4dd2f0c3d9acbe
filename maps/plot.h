// Charts drawn with cairo: lines against a linear or logarithmic axis with
// ticks, grid and legend, and the spread of errors per plane.
#ifndef CALIB_TOOLS_COFTOOL_PLOT_H
#define CALIB_TOOLS_COFTOOL_PLOT_H

#include <cstddef>
#include <string>
#include <vector>

#include "colormap.h"
#include "heatmap.h"

namespace mapfiles {

struct Series {
    std::string label;
    std::vector<double> x;
    std::vector<double> y;  // points with a y that is not finite (or <= 0 on a log axis) are gaps
    Rgb color{0, 0, 0};
};

struct LineChart {
    std::string title;
    std::string xLabel;
    std::string yLabel;
    bool logY = false;
    bool integerX = false;  // ticks at whole x values only
    std::vector<Series> series;
    // An optional point to ring, with its caption (the best setting).
    bool mark = false;
    double markX = 0.0, markY = 0.0;
    std::size_t markSeries = static_cast<std::size_t>(-1);  // the line it lies on
    std::string markLabel;
};

Picture DrawLineChart(const LineChart& chart);

// One column of the error chart: the errors of one plane's samples.
struct ErrorColumn {
    std::string label;           // under the column
    bool highlighted = true;     // interior plane (coloured) or end plane (grey)
    std::vector<double> values;  // errors, in the chart's unit
    double mean = 0.0;
};

struct ErrorChart {
    std::string title;
    std::string xLabel;
    std::string yLabel;
    std::string highlightedName;  // legend text of highlighted columns
    std::string plainName;        // legend text of the others
    std::vector<ErrorColumn> columns;
};

Picture DrawErrorChart(const ErrorChart& chart);

// Colour number i of count for lines: evenly spaced along the colour map,
// leaving out its palest end.
Rgb SeriesColor(int i, int count);

// Log-axis ticks within [lo, hi] (lo > 0): every power of ten, and 2 and 5
// times them when the range spans fewer than three decades.
std::vector<Tick> LogTicksFor(double lo, double hi);

}  // namespace mapfiles

#endif
