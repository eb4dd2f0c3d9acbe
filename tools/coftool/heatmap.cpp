/*
 * Draws a map and its colour bar into one image and encodes that as PNG. RenderHeatMap picks the
 * ticks first, because the longest label decides the picture's width, and then takes its positions
 * from the layout. Map and bar pixels go straight into the image's memory, while the frame, tick
 * marks and labels are drawn on top afterwards. The same lo and hi scale the map colours, the bar
 * and the ticks, which is what makes the bar a key to the map.
 */
#include "heatmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <cstdint>

#include <cairo.h>
#include <png.h>

#include "canvas.h"
#include "replacefile.h"

namespace coftool {

namespace {

constexpr int kMargin = 16;
constexpr int kBarGap = 16;
constexpr int kBarWidth = 24;
constexpr int kTickLength = 5;
constexpr int kLabelGap = 4;
constexpr int kMinBarHeight = 160;
constexpr int kSmallMap = 256;  // maps smaller than this are enlarged
constexpr int kMaxScale = 64;
// Width allowed per label character; the labels are digits, signs, a point
// and 'e', none wider than this at kLabelFontSize.
constexpr int kLabelAdvance = 8;

std::string FormatTick(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// Writes colour into pixel (x, y) of an RGB24 image surface's data.
void PutPixel(unsigned char* data, int stride, int x, int y, Rgb color) {
    // stride counts bytes and may exceed 4 * width, so the row is found in bytes before the
    // pointer becomes one to 32-bit pixels. RGB24 holds red in bits 16 to 23, green in 8 to 15 and
    // blue in 0 to 7.
    std::uint32_t* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    row[x] = (static_cast<std::uint32_t>(color.r) << 16) |
             (static_cast<std::uint32_t>(color.g) << 8) | color.b;
}

}  // namespace

HeatMapLayout LayOutHeatMap(std::size_t rows, std::size_t cols, std::size_t labelChars) {
    HeatMapLayout l;
    // At least 1, so that an empty map does not divide by zero below.
    std::size_t longest = std::max<std::size_t>(1, std::max(rows, cols));
    // The division rounds down, so an enlarged map stays within 256 pixels: a longest side of 100
    // gets scale 2, and a single element gets 64 instead of 256.
    l.scale = longest >= static_cast<std::size_t>(kSmallMap)
                  ? 1
                  : std::min(kMaxScale, static_cast<int>(kSmallMap / longest));
    l.mapX = kMargin;
    l.mapY = kMargin;
    l.mapWidth = static_cast<int>(cols) * l.scale;
    l.mapHeight = static_cast<int>(rows) * l.scale;
    // For 100 rows, 200 columns and 4 label characters the bar starts at 16 + 200 + 16 = 232 and
    // is 160 high, the labels start at 232 + 24 + 5 + 4 = 265, and the picture measures 313 x 192.
    l.barX = l.mapX + l.mapWidth + kBarGap;
    l.barY = kMargin;
    l.barWidth = kBarWidth;
    l.barHeight = std::max(l.mapHeight, kMinBarHeight);
    l.labelX = l.barX + l.barWidth + kTickLength + kLabelGap;
    l.width = l.labelX + static_cast<int>(labelChars) * kLabelAdvance + kMargin;
    l.height = kMargin + std::max(l.mapHeight, l.barHeight) + kMargin;
    return l;
}

std::vector<Tick> TicksFor(double lo, double hi) {
    std::vector<Tick> ticks;
    double span = hi - lo;
    // Written as a negation so that a NaN limit also ends here, with no ticks.
    if (!(span > 0.0) || !std::isfinite(span))
        return ticks;
    // Aims at about five steps, then rounds the step to 1, 2, 5 or 10 times a power of ten. For
    // 1000 to 1010, rough is 2, magnitude 1 and norm 2, so the step is 2.
    double rough = span / 5.0;
    double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double norm = rough / magnitude;
    double step = (norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0) * magnitude;
    // Enough significant digits that neighbouring labels differ.
    double largest = std::max(std::fabs(lo), std::fabs(hi));
    // Counts from the leading digit of the largest value down to that of the step: 1010 with step
    // 2 gives 3 - 0 + 1 = 4. With three digits, 1002 and 1004 would both read 1e+03.
    int digits =
        static_cast<int>(std::floor(std::log10(largest)) - std::floor(std::log10(step))) + 1;
    digits = std::min(std::max(digits, 1), 12);
    // The slack of a billionth of a step, here and at the upper end, keeps a tick on lo or hi that
    // rounding moved just outside.
    double first = std::ceil(lo / step - 1e-9);
    for (double i = first;; i += 1.0) {
        // Multiplying afresh keeps rounding errors from adding up from tick to tick.
        double value = i * step;
        if (value > hi + step * 1e-9)
            break;
        // Turns a rounding remnant or a negative zero into plain 0, so the label is not "-0".
        if (std::fabs(value) < step * 1e-9)
            value = 0.0;
        ticks.push_back(Tick{value, FormatTick(value, digits)});
        // Ends the loop even where i is so large that adding 1 no longer changes it.
        if (ticks.size() > 20)
            break;
    }
    return ticks;
}

bool FiniteRange(const Map& map, double* lo, double* hi) {
    bool any = false;
    for (double v : map.values) {
        if (!std::isfinite(v))
            continue;
        if (!any) {
            *lo = *hi = v;
            any = true;
        } else {
            *lo = std::min(*lo, v);
            *hi = std::max(*hi, v);
        }
    }
    return any;
}

Picture RenderHeatMap(const Map& map, double lo, double hi, HeatMapLayout* layoutOut) {
    std::vector<Tick> ticks = TicksFor(lo, hi);
    std::size_t labelChars = 1;
    for (const Tick& t : ticks)
        labelChars = std::max(labelChars, t.label.size());
    HeatMapLayout l = LayOutHeatMap(map.rows, map.cols, labelChars);

    Canvas canvas(l.width, l.height);
    cairo_surface_t* surface = canvas.Surface();
    cairo_t* cr = canvas.Context();

    // The map and the bar are set pixel by pixel, so that every element keeps
    // its exact colour-map entry.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const double span = hi - lo;
    for (std::size_t r = 0; r < map.rows; ++r) {
        for (std::size_t c = 0; c < map.cols; ++c) {
            double v = map.values[r * map.cols + c];
            Rgb color = std::isfinite(v) ? ColorOf((v - lo) / span) : kNoDataColor;
            for (int dy = 0; dy < l.scale; ++dy) {
                for (int dx = 0; dx < l.scale; ++dx) {
                    PutPixel(data, stride, l.mapX + static_cast<int>(c) * l.scale + dx,
                             l.mapY + static_cast<int>(r) * l.scale + dy, color);
                }
            }
        }
    }
    // The bar runs from hi at its top row to lo at its bottom row.
    for (int y = 0; y < l.barHeight; ++y) {
        double t = l.barHeight > 1 ? 1.0 - static_cast<double>(y) / (l.barHeight - 1) : 0.0;
        for (int x = 0; x < l.barWidth; ++x)
            PutPixel(data, stride, l.barX + x, l.barY + y, ColorOf(t));
    }
    // Cairo must be told that the pixels were changed directly before it draws on them again.
    cairo_surface_mark_dirty(surface);

    // A one-pixel frame around the bar, tick marks and their labels.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.0);
    // The half-pixel offset puts the line on the pixels just outside the bar, so it covers none of
    // the bar's colours.
    cairo_rectangle(cr, l.barX - 0.5, l.barY - 0.5, l.barWidth + 1, l.barHeight + 1);
    cairo_stroke(cr);
    for (const Tick& tick : ticks) {
        // Uses the bar's own scale: with lo 0, hi 1 and 160 rows, tick 0.2 lands on row lround(0.8
        // * 159) = 127. The label loop below repeats this formula and must stay equal to it.
        int y =
            l.barY + static_cast<int>(std::lround((hi - tick.value) / span * (l.barHeight - 1)));
        cairo_rectangle(cr, l.barX + l.barWidth, y, kTickLength + 1, 1);
        cairo_fill(cr);
    }
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    for (const Tick& tick : ticks) {
        int y =
            l.barY + static_cast<int>(std::lround((hi - tick.value) / span * (l.barHeight - 1)));
        canvas.Text(l.labelX, y + 0.5, tick.label, TextAnchor::Left, kLabelFontSize);
    }
    if (layoutOut)
        *layoutOut = l;
    return canvas.ToPicture();
}

bool WritePng(const std::string& path, const Picture& picture, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    // Encoded in memory, then written whole through a new file that replaces
    // path (never through a link planted there).
    png_alloc_size_t size = 0;
    std::vector<unsigned char> bytes;
    // The first call only measures the encoded size; the second fills the buffer. A row stride of
    // 0 means rows packed without gaps, as Picture holds them.
    bool ok = png_image_write_get_memory_size(image, size, 0, picture.rgb.data(), 0, nullptr);
    if (ok) {
        bytes.resize(size);
        ok = png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.rgb.data(), 0,
                                       nullptr) != 0;
    }
    if (!ok) {
        if (error)
            *error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), bytes.data(),
                                  size, error);
}

}  // namespace coftool
