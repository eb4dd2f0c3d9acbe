/*
 * Draws line charts and error charts with cairo on a 760 x 480 canvas and returns each as a
 * Picture. Both charts take the same path: the data range is found first, the legend texts then
 * settle how wide the plot area may be, Axes turns data values into pixels, DrawAxes draws the
 * surroundings, the data is drawn under a clip, and Legend comes last. All helpers work on one
 * cairo context, whose colour, line width, dashes and unfinished path carry over from call to
 * call, so the order of setting, adding to the path and stroking or filling matters. Values that
 * are not finite are left out of the y range and of the drawing, and so are values at or below
 * zero on a logarithmic axis.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "canvas.h"
#include "evaluate.h"

namespace mapfiles {

namespace {

// The margins make room for what DrawAxes puts outside the plot area: tick labels and the y label
// on the left, the title above, tick labels and the x label below. The plot area is therefore 480
// - 48 - 64 = 368 pixels high.
constexpr int kWidth = 760;
constexpr int kHeight = 480;
constexpr int kLeft = 84;
constexpr int kTop = 48;
constexpr int kBottom = 64;
constexpr int kRightPlain = 28;
// Points drawn per error column at most: more only darken the same band.
constexpr std::size_t kMostPoints = 6000;

const Rgb kInk = {0, 0, 0};
const Rgb kGrid = {222, 222, 222};
const Rgb kEndGrey = {150, 150, 150};

// Filled by position in both charts, so the order of the fields matters.
struct Axes {
    double x0, y0, width, height;  // the plot area in pixels
    double xlo, xhi, ylo, yhi;     // the data range
    bool logY;

    // Needs xhi to differ from xlo; both charts widen an empty range before they build the axes.
    double X(double x) const { return x0 + (x - xlo) / (xhi - xlo) * width; }
    double Y(double y) const {
        // The share of the way from ylo to yhi, in decades when logY is set: with 0.1 to 10, the
        // value 1 gives 0.5. A logarithmic axis needs y, ylo and yhi above zero.
        const double t = logY ? (std::log10(y) - std::log10(ylo)) /
                                    (std::log10(yhi) - std::log10(ylo))
                              : (y - ylo) / (yhi - ylo);
        // Pixel rows count downwards, so the share is taken off the bottom edge.
        return y0 + height - t * height;
    }
};

// Strokes with whatever colour, width and dashes are set. The stroke also uses up the path, so
// nothing may be left pending in it by the caller.
void Line(cairo_t* cr, double xa, double ya, double xb, double yb) {
    cairo_move_to(cr, xa, ya);
    cairo_line_to(cr, xb, yb);
    cairo_stroke(cr);
}

// Frame, grid, ticks and labels of the axes; xTicks at the given positions.
void DrawAxes(Canvas& canvas, const Axes& a, const std::vector<Tick>& xTicks,
              const std::vector<Tick>& yTicks, const std::string& title, const std::string& xLabel,
              const std::string& yLabel) {
    cairo_t* cr = canvas.Context();
    cairo_set_line_width(cr, 1.0);
    canvas.SetColor(kGrid);
    // The grid comes before the frame and the tick marks, so that these lie on top of it.
    for (const Tick& t : yTicks) {
        // Rounding and adding a half puts the one-pixel line on the middle of a pixel row; on a
        // whole coordinate it would smear over two rows.
        const double y = std::round(a.Y(t.value)) + 0.5;
        Line(cr, a.x0, y, a.x0 + a.width, y);
    }
    for (const Tick& t : xTicks) {
        const double x = std::round(a.X(t.value)) + 0.5;
        Line(cr, x, a.y0, x, a.y0 + a.height);
    }
    canvas.SetColor(kInk);
    cairo_rectangle(cr, a.x0 + 0.5, a.y0 + 0.5, a.width, a.height);
    cairo_stroke(cr);
    for (const Tick& t : yTicks) {
        const double y = std::round(a.Y(t.value)) + 0.5;
        Line(cr, a.x0 - 5, y, a.x0, y);
        canvas.Text(a.x0 - 8, y, t.label, TextAnchor::Right, kLabelFontSize);
    }
    for (const Tick& t : xTicks) {
        const double x = std::round(a.X(t.value)) + 0.5;
        Line(cr, x, a.y0 + a.height, x, a.y0 + a.height + 5);
        canvas.Text(x, a.y0 + a.height + 16, t.label, TextAnchor::Centre, kLabelFontSize);
    }
    canvas.Text(a.x0 + a.width / 2, a.y0 + a.height + 42, xLabel, TextAnchor::Centre,
                kLabelFontSize);
    canvas.Text(22, a.y0 + a.height / 2, yLabel, TextAnchor::Centre, kLabelFontSize, false, true);
    canvas.Text(a.x0 + a.width / 2, kTop / 2.0, title, TextAnchor::Centre, kTitleFontSize, true);
}

// Only adds the circle to the path, and the caller fills or strokes it. Without the new sub-path,
// cairo would join the previous point to the circle by a straight line.
void Marker(cairo_t* cr, double x, double y, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, radius, 0, 2 * 3.141592653589793);
}

// The marker of line number i, so that lines lying on one another stay
// apart: a circle, a square, a triangle and a diamond in turn.
void SeriesMarker(cairo_t* cr, std::size_t i, double x, double y) {
    // Each case adds a closed shape to the path without painting it, so a caller can collect many
    // markers and fill them at once.
    switch (i % 4) {
        case 0:
            Marker(cr, x, y, 4.0);
            break;
        case 1:
            cairo_rectangle(cr, x - 3.6, y - 3.6, 7.2, 7.2);
            break;
        case 2:
            cairo_move_to(cr, x, y - 5.0);
            cairo_line_to(cr, x + 4.6, y + 3.4);
            cairo_line_to(cr, x - 4.6, y + 3.4);
            cairo_close_path(cr);
            break;
        default:
            cairo_move_to(cr, x, y - 5.2);
            cairo_line_to(cr, x + 4.4, y);
            cairo_line_to(cr, x, y + 5.2);
            cairo_line_to(cr, x - 4.4, y);
            cairo_close_path(cr);
            break;
    }
}

// The dashes of line number i: solid, dashed, dotted, dash-dotted in turn.
void SeriesDashes(cairo_t* cr, std::size_t i) {
    // Lengths are drawn and skipped in turn, so dash-dotted is 9 on, 3 off, 2 on, 3 off.
    static const double dashed[] = {9.0, 4.0};
    static const double dotted[] = {2.0, 3.0};
    static const double dashDotted[] = {9.0, 3.0, 2.0, 3.0};
    // The pattern stays set in the context after the line is stroked; callers go back to solid
    // with an empty pattern.
    switch (i % 4) {
        case 0:
            cairo_set_dash(cr, nullptr, 0, 0);
            break;
        case 1:
            cairo_set_dash(cr, dashed, 2, 0);
            break;
        case 2:
            cairo_set_dash(cr, dotted, 2, 0);
            break;
        default:
            cairo_set_dash(cr, dashDotted, 4, 0);
            break;
    }
}

// Used both to reserve the space and to draw the box, so the two agree. The 44 covers the sample
// and the start of the text at 40, the 10 the space behind it.
double LegendWidth(Canvas& canvas, const std::vector<std::string>& texts) {
    double widest = 0;
    for (const std::string& t : texts)
        widest = std::max(widest, canvas.TextWidth(t, kLabelFontSize));
    return 44 + widest + 10;
}

// The plot area's width beside a legend of these texts.
double PlotWidth(Canvas& canvas, const std::vector<std::string>& texts) {
    // The 12 is the gap at which the charts place the legend, the 16 the margin to its right. If
    // the widest text takes 100 pixels, the legend takes 154 and the plot 494; the legend then
    // runs from 590 to 744.
    return kWidth - kLeft - 12 - LegendWidth(canvas, texts) - 16;
}

// A legend box at the top right of the plot area: one row per entry, drawn
// by sample(x, y) and followed by its text.
void Legend(Canvas& canvas, double x, double y, const std::vector<std::string>& texts,
            const std::function<void(std::size_t, double, double)>& sample) {
    cairo_t* cr = canvas.Context();
    const double rowHeight = 20;
    const double boxWidth = LegendWidth(canvas, texts);
    // Three rows give 68 pixels: 4 above, 4 below, and row middles at 14, 34 and 54.
    const double boxHeight = rowHeight * static_cast<double>(texts.size()) + 8;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x + 0.5, y + 0.5, boxWidth, boxHeight);
    // Keeps the path, so that the same rectangle is outlined next.
    cairo_fill_preserve(cr);
    canvas.SetColor({120, 120, 120});
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const double rowY = y + 4 + rowHeight * (static_cast<double>(i) + 0.5);
        // The sample is centred at x + 20. It must paint its own path, and may change the colour,
        // which is why the ink is set again before the text.
        sample(i, x + 20, rowY);
        canvas.SetColor(kInk);
        canvas.Text(x + 40, rowY, texts[i], TextAnchor::Left, kLabelFontSize);
    }
}

}  // namespace

// Spreads the lines evenly over the entries: a count of 3 gives 0, 100 and 200. A count of 1 or
// less gives entry 0 and avoids dividing by zero.
Rgb SeriesColor(int i, int count) {
    // Entries 0 ... 200 of the colour map: its yellow end is too pale on white.
    const double t = count > 1 ? static_cast<double>(i) / (count - 1) : 0.0;
    return ColorEntry(static_cast<int>(std::lround(t * 200.0)));
}

// Ticks at 1, 2 and 5 times each power of ten, or at the powers alone once the range spans three
// decades. For 0.5 to 20 they are 0.5, 1, 2, 5, 10 and 20.
std::vector<Tick> LogTicksFor(double lo, double hi) {
    std::vector<Tick> ticks;
    // Written as negations so that NaN limits also end here, with no ticks.
    if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi))
        return ticks;
    const int first = static_cast<int>(std::floor(std::log10(lo)));
    const int last = static_cast<int>(std::ceil(std::log10(hi)));
    const bool fine = std::log10(hi) - std::log10(lo) < 3.0;
    for (int d = first; d <= last; ++d) {
        for (double m : {1.0, 2.0, 5.0}) {
            if (m != 1.0 && !fine)
                continue;
            const double v = m * std::pow(10.0, d);
            // The small tolerance keeps a tick that lies on a limit but was rounded just past it.
            if (v >= lo * (1 - 1e-9) && v <= hi * (1 + 1e-9))
                ticks.push_back(Tick{v, TickLabel(v, v)});
        }
    }
    return ticks;
}

// Every series needs at least as many y as x values, since y is read by the index of x.
Picture DrawLineChart(const LineChart& chart) {
    Canvas canvas(kWidth, kHeight);
    cairo_t* cr = canvas.Context();
    double xlo = std::numeric_limits<double>::infinity(), xhi = -xlo;
    double ylo = xlo, yhi = -xlo;
    for (const Series& s : chart.series) {
        for (std::size_t i = 0; i < s.x.size(); ++i) {
            // x counts towards the range even when its y cannot be drawn, so a gap at either end
            // keeps its place on the axis.
            xlo = std::min(xlo, s.x[i]);
            xhi = std::max(xhi, s.x[i]);
            const double y = s.y[i];
            if (!std::isfinite(y) || (chart.logY && y <= 0.0))
                continue;
            ylo = std::min(ylo, y);
            yhi = std::max(yhi, y);
        }
    }
    // True when there was no point at all, as the limits are still infinite and crossed.
    if (!(xlo <= xhi)) {
        xlo = 0;
        xhi = 1;
    }
    // A single x, say 5, becomes 4 to 6; otherwise Axes::X would divide by zero.
    if (xlo == xhi) {
        xlo -= 1;
        xhi += 1;
    }
    if (!(ylo <= yhi)) {
        ylo = chart.logY ? 0.1 : 0.0;
        yhi = 1.0;
    }
    if (chart.logY) {
        // On a logarithmic axis the margin is a factor, which keeps ylo above zero.
        ylo /= 1.6;
        yhi *= 1.6;
        if (std::log10(yhi) - std::log10(ylo) < 1.0) {  // at least one decade shown
            // Widens about the geometric middle, by 3.2 x 3.2 = 10.24 in all, just over a decade.
            // If every y is 1, the range 0.625 to 1.6 becomes 0.3125 to 3.2.
            const double middle = std::sqrt(ylo * yhi);
            ylo = middle / 3.2;
            yhi = middle * 3.2;
        }
    } else {
        // Equal values would leave a range of no height, so a flat line at 5 is shown between 4
        // and 6.
        const double pad = yhi > ylo ? 0.08 * (yhi - ylo) : 1.0;
        ylo -= pad;
        yhi += pad;
    }
    std::vector<std::string> texts;
    for (const Series& s : chart.series)
        texts.push_back(s.label);
    // The mark's text must come last: the legend below takes any index past the series to be the
    // mark.
    if (chart.mark)
        texts.push_back(chart.markLabel);
    const double xpad = chart.integerX ? 0.4 : 0.04 * (xhi - xlo);
    Axes a{kLeft, kTop, PlotWidth(canvas, texts), kHeight - kTop - kBottom,
           xlo - xpad, xhi + xpad, ylo, yhi, chart.logY};

    std::vector<Tick> xTicks;
    if (chart.integerX) {
        // Runs over the range before padding, so x values 1 to 4 give four ticks on an axis from
        // 0.6 to 4.4.
        for (double x = std::ceil(xlo); x <= xhi; x += 1.0)
            xTicks.push_back(Tick{x, TickLabel(x, 1.0)});
    } else {
        xTicks = TicksFor(a.xlo, a.xhi);
    }
    std::vector<Tick> yTicks = chart.logY ? LogTicksFor(ylo, yhi) : TicksFor(ylo, yhi);
    DrawAxes(canvas, a, xTicks, yTicks, chart.title, chart.xLabel, chart.yLabel);

    // The clip keeps lines and markers inside the plot area. It must be undone before the legend,
    // which lies outside it.
    cairo_save(cr);
    cairo_rectangle(cr, a.x0, a.y0, a.width, a.height);
    cairo_clip(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // On whole-number x axes the lines are set a little apart sideways, each
    // with its own dashes and markers, so that lines of equal values all show.
    const std::size_t count = chart.series.size();
    auto dodgeOf = [&](std::size_t n) {
        // In units of x and centred on the true position: three series are shifted by -0.06, 0 and
        // 0.06.
        return chart.integerX && count > 1 ? (static_cast<double>(n) - (count - 1) / 2.0) * 0.06
                                           : 0.0;
    };
    for (std::size_t n = 0; n < count; ++n) {
        const Series& s = chart.series[n];
        const double dodge = dodgeOf(n);
        canvas.SetColor(s.color);
        cairo_set_line_width(cr, 2.0);
        SeriesDashes(cr, n);
        // Tells whether the last point was drawn. A value that cannot be drawn breaks the line
        // instead of being bridged, and a point between two gaps shows by its marker alone.
        bool drawing = false;
        for (std::size_t i = 0; i < s.x.size(); ++i) {
            const double y = s.y[i];
            if (!std::isfinite(y) || (chart.logY && y <= 0.0)) {
                drawing = false;
                continue;
            }
            if (drawing)
                cairo_line_to(cr, a.X(s.x[i] + dodge), a.Y(y));
            else
                cairo_move_to(cr, a.X(s.x[i] + dodge), a.Y(y));
            drawing = true;
        }
        cairo_stroke(cr);
        // Back to solid, or the circle of the mark would take on the last line's dashes.
        cairo_set_dash(cr, nullptr, 0, 0);
        for (std::size_t i = 0; i < s.x.size(); ++i) {
            const double y = s.y[i];
            if (std::isfinite(y) && !(chart.logY && y <= 0.0))
                SeriesMarker(cr, n, a.X(s.x[i] + dodge), a.Y(y));
        }
        cairo_fill(cr);
    }
    if (chart.mark) {
        canvas.SetColor({200, 30, 30});
        cairo_set_line_width(cr, 2.0);
        // Shifted like the series it belongs to, so that the ring lies around that marker; an
        // index past the series means no shift. On a logarithmic axis markY must be above zero.
        Marker(cr, a.X(chart.markX + (chart.markSeries < count ? dodgeOf(chart.markSeries) : 0.0)), a.Y(chart.markY), 9.0);
        cairo_stroke(cr);
    }
    cairo_restore(cr);

    Legend(canvas, a.x0 + a.width + 12, a.y0, texts, [&](std::size_t i, double x, double y) {
        if (i < chart.series.size()) {
            canvas.SetColor(chart.series[i].color);
            cairo_set_line_width(cr, 2.0);
            SeriesDashes(cr, i);
            Line(cr, x - 14, y, x + 14, y);
            cairo_set_dash(cr, nullptr, 0, 0);
            SeriesMarker(cr, i, x, y);
            cairo_fill(cr);
        } else {
            canvas.SetColor({200, 30, 30});
            cairo_set_line_width(cr, 2.0);
            Marker(cr, x, y, 7.0);
            cairo_stroke(cr);
        }
    });
    return canvas.ToPicture();
}

Picture DrawErrorChart(const ErrorChart& chart) {
    Canvas canvas(kWidth, kHeight);
    cairo_t* cr = canvas.Context();
    // The largest distance from zero sets both ends of the y axis, so zero stays in the middle and
    // errors of either sign compare directly. With no finite value, or only zeros, it falls back
    // to 1.
    double extent = 0.0;
    for (const ErrorColumn& c : chart.columns) {
        for (double v : c.values) {
            if (std::isfinite(v))
                extent = std::max(extent, std::fabs(v));
        }
    }
    if (!(extent > 0.0))
        extent = 1.0;
    extent *= 1.08;
    // At least 1, so that a chart without columns still has an x range, 0.5 to 1.5. Column i is
    // centred on the whole number i + 1 and is one unit wide.
    const double count = static_cast<double>(std::max<std::size_t>(1, chart.columns.size()));
    const std::vector<std::string> texts = {chart.highlightedName, chart.plainName, "box: middle half",
                                            "whiskers: 1% to 99%", "mean (bias)"};
    Axes a{kLeft, kTop, PlotWidth(canvas, texts), kHeight - kTop - kBottom,
           0.5, count + 0.5, -extent, extent, false};
    std::vector<Tick> xTicks;
    for (std::size_t i = 0; i < chart.columns.size(); ++i)
        xTicks.push_back(Tick{static_cast<double>(i + 1), chart.columns[i].label});
    DrawAxes(canvas, a, {}, TicksFor(-extent, extent), chart.title, chart.xLabel, chart.yLabel);
    // Column labels without grid lines: the columns are categories.
    canvas.SetColor(kInk);
    for (const Tick& t : xTicks) {
        canvas.Text(a.X(t.value), a.y0 + a.height + 16, t.label, TextAnchor::Centre,
                    kLabelFontSize);
    }

    cairo_save(cr);
    cairo_rectangle(cr, a.x0, a.y0, a.width, a.height);
    cairo_clip(cr);
    canvas.SetColor({90, 90, 90});
    cairo_set_line_width(cr, 1.0);
    Line(cr, a.x0, std::round(a.Y(0.0)) + 0.5, a.x0 + a.width, std::round(a.Y(0.0)) + 0.5);
    const Rgb highlight = SeriesColor(1, 3);
    // With four columns on 480 pixels, each has 120 and its points reach 40.8 to either side,
    // which leaves a gap between neighbours.
    const double half = a.width / count * 0.34;  // half a column's spread
    for (std::size_t i = 0; i < chart.columns.size(); ++i) {
        const ErrorColumn& c = chart.columns[i];
        const double centre = a.X(static_cast<double>(i + 1));
        canvas.SetColor(c.highlighted ? highlight : kEndGrey, 0.22);
        // 60000 values give a step of 10. A short column divides to 0, which is raised to 1, as
        // the loop below would not advance otherwise.
        const std::size_t step = std::max<std::size_t>(1, c.values.size() / kMostPoints);
        for (std::size_t j = 0; j < c.values.size(); j += step) {
            if (!std::isfinite(c.values[j]))
                continue;
            // A fixed spread (the fractional parts of multiples of the golden
            // ratio) so that the points do not pile up on one line.
            const double jitter = std::fmod(static_cast<double>(j) * 0.6180339887498949, 1.0);
            // Maps 0 ... 1 to the full spread on both sides of the centre: point 0 lies at the
            // left edge, point 1 at 0.236 of the half to the right. Nothing is random, so equal
            // data gives an equal picture.
            Marker(cr, centre + (2 * jitter - 1) * half, a.Y(c.values[j]), 1.6);
            cairo_fill(cr);
        }
        // A box plot of the signed errors over the points: the box holds the
        // middle half, the whiskers reach the 1st and the 99th percentile.
        std::vector<double> finite;
        // Takes all finite values, not just the points drawn. The percentiles work on this copy
        // through a pointer, so the chart's own values stay as they are.
        for (double v : c.values) {
            if (std::isfinite(v))
                finite.push_back(v);
        }
        if (!finite.empty()) {
            const double q1 = evaluation::percentile(&finite, 0.01),
                         q25 = evaluation::percentile(&finite, 0.25),
                         q75 = evaluation::percentile(&finite, 0.75),
                         q99 = evaluation::percentile(&finite, 0.99);
            canvas.SetColor(kInk);
            cairo_set_line_width(cr, 1.5);
            // Starts at the upper quartile, which has the smaller pixel row, so the height is not
            // negative.
            cairo_rectangle(cr, centre - half * 0.75, a.Y(q75), half * 1.5, a.Y(q25) - a.Y(q75));
            cairo_stroke(cr);
            Line(cr, centre, a.Y(q75), centre, a.Y(q99));
            Line(cr, centre, a.Y(q25), centre, a.Y(q1));
            Line(cr, centre - half * 0.4, a.Y(q99), centre + half * 0.4, a.Y(q99));
            Line(cr, centre - half * 0.4, a.Y(q1), centre + half * 0.4, a.Y(q1));
        }
        // The mean comes with the column and is not computed here; one that is not finite draws no
        // line. It follows the box so that it lies on top.
        if (std::isfinite(c.mean)) {
            canvas.SetColor({200, 30, 30});
            cairo_set_line_width(cr, 3.0);
            Line(cr, centre - half * 0.75, a.Y(c.mean), centre + half * 0.75, a.Y(c.mean));
        }
    }
    cairo_restore(cr);

    Legend(canvas, a.x0 + a.width + 12, a.y0, texts, [&](std::size_t i, double x, double y) {
        cairo_set_line_width(cr, 1.5);
        // The cases follow the order of the texts above, so a change to one needs the same change
        // in the other.
        switch (i) {
            case 0:
            case 1:
                canvas.SetColor(i == 0 ? highlight : kEndGrey);
                Marker(cr, x - 6, y - 3, 2.2);
                Marker(cr, x + 2, y + 3, 2.2);
                Marker(cr, x + 7, y - 2, 2.2);
                cairo_fill(cr);
                break;
            case 2:
                canvas.SetColor(kInk);
                cairo_rectangle(cr, x - 8, y - 6, 16, 12);
                cairo_stroke(cr);
                break;
            case 3:
                canvas.SetColor(kInk);
                Line(cr, x, y - 8, x, y + 8);
                Line(cr, x - 5, y - 8, x + 5, y - 8);
                Line(cr, x - 5, y + 8, x + 5, y + 8);
                break;
            default:
                canvas.SetColor({200, 30, 30});
                cairo_set_line_width(cr, 3.0);
                Line(cr, x - 10, y, x + 10, y);
                break;
        }
    });
    return canvas.ToPicture();
}

}  // namespace mapfiles
