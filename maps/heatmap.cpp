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

namespace mapfiles {

namespace {

constexpr int kMargin = 16;
constexpr int kTitleBand = 30;  // above the map
constexpr int kAxisLabel = 18;  // a turned axis label's band
constexpr int kBarGap = 20;
constexpr int kBarWidth = 24;
constexpr int kTickLength = 5;
constexpr int kLabelGap = 4;
constexpr int kBelowMap = 48;  // tick labels and the axis label under the map
constexpr int kMinBarHeight = 160;
constexpr int kSmallMap = 256;  // maps smaller than this are enlarged
constexpr int kMaxScale = 64;
// Width allowed per label character; the labels are digits, signs, a point
// and 'e', none wider than this at kLabelFontSize.
constexpr int kLabelAdvance = 8;

// Writes colour into pixel (x, y) of an RGB24 image surface's data.
void PutPixel(unsigned char* data, int stride, int x, int y, Rgb color) {
    std::uint32_t* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    row[x] = (static_cast<std::uint32_t>(color.r) << 16) |
             (static_cast<std::uint32_t>(color.g) << 8) | color.b;
}

// Ticks of a pixel axis of n elements: whole numbers from 0 to n - 1.
std::vector<Tick> PixelTicks(std::size_t n) {
    std::vector<Tick> ticks = n > 1 ? TicksFor(0.0, static_cast<double>(n - 1)) : std::vector<Tick>{};
    std::vector<Tick> whole;
    for (const Tick& t : ticks) {
        if (t.value == std::floor(t.value))
            whole.push_back(Tick{t.value, TickLabel(t.value, 1.0)});  // "1", not "1.0"
    }
    if (n == 1)
        whole.push_back(Tick{0.0, "0"});
    return whole;
}

std::size_t LongestLabel(const std::vector<Tick>& ticks) {
    std::size_t longest = 1;
    for (const Tick& t : ticks)
        longest = std::max(longest, TextLength(t.label));
    return longest;
}

// A power of ten (a multiple of 3) that brings values of this range to
// readable numbers, or 0 when they are readable as they are.
int ScaleExponent(double lo, double hi) {
    const double largest = std::max(std::fabs(lo), std::fabs(hi));
    if (!(largest > 0.0) || !std::isfinite(largest) || (largest >= 0.01 && largest < 1e5))
        return 0;
    return 3 * static_cast<int>(std::floor(std::log10(largest) / 3.0));
}

// "10" followed by the exponent in superscript digits.
std::string PowerOfTen(int exponent) {
    static const char* const digits[] = {"\u2070", "\u00b9", "\u00b2", "\u00b3", "\u2074",
                                         "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
    std::string text = "10";
    if (exponent < 0)
        text += "\u207b";
    const std::string decimal = std::to_string(exponent < 0 ? -exponent : exponent);
    for (char d : decimal)
        text += digits[d - '0'];
    return text;
}

// The bar's label with the scale of its tick labels: "q [unit]" becomes
// "q [10^e unit]", another label gets " [\u00d7 10^e]".
std::string ScaledLabel(const std::string& label, int exponent) {
    if (exponent == 0)
        return label;
    const std::size_t open = label.rfind('[');
    if (!label.empty() && label.back() == ']' && open != std::string::npos)
        return label.substr(0, open + 1) + PowerOfTen(exponent) + " " + label.substr(open + 1);
    return label + " [\u00d7 " + PowerOfTen(exponent) + "]";
}

}  // namespace

std::size_t TextLength(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xc0u) != 0x80u ? 1 : 0;
    return n;
}

std::string TickLabel(double value, double step) {
    if (value == 0.0 || !std::isfinite(value))
        return value == 0.0 ? "0" : "nan";
    char text[64];
    const double largest = std::max(std::fabs(value), std::fabs(step));
    if (largest >= 1e6 || std::fabs(step) < 1e-4) {
        std::snprintf(text, sizeof text, "%.3g", std::fabs(value));
    } else {
        const int decimals =
            std::max(0, static_cast<int>(-std::floor(std::log10(std::fabs(step)) + 1e-9)));
        std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(value));
    }
    // A true minus sign (U+2212), as typeset.
    return value < 0.0 ? std::string("\u2212") + text : std::string(text);
}

HeatMapLayout LayOutHeatMap(std::size_t rows, std::size_t cols, std::size_t labelChars) {
    HeatMapLayout l;
    std::size_t longest = std::max<std::size_t>(1, std::max(rows, cols));
    l.scale = longest >= static_cast<std::size_t>(kSmallMap)
                  ? 1
                  : std::min(kMaxScale, static_cast<int>(kSmallMap / longest));
    const std::size_t rowChars = LongestLabel(PixelTicks(rows));
    l.mapX = kMargin + kAxisLabel + kLabelGap + static_cast<int>(rowChars) * kLabelAdvance +
             kLabelGap + kTickLength;
    l.mapY = kMargin + kTitleBand;
    l.mapWidth = static_cast<int>(cols) * l.scale;
    l.mapHeight = static_cast<int>(rows) * l.scale;
    l.barX = l.mapX + l.mapWidth + kBarGap;
    l.barY = l.mapY;
    l.barWidth = kBarWidth;
    l.barHeight = std::max(l.mapHeight, kMinBarHeight);
    l.labelX = l.barX + l.barWidth + kTickLength + kLabelGap;
    l.barLabelX = l.labelX + static_cast<int>(labelChars) * kLabelAdvance + kLabelGap + kAxisLabel / 2;
    l.width = l.barLabelX + kAxisLabel / 2 + kMargin;
    l.height = l.mapY + std::max(l.mapHeight, l.barHeight) + kBelowMap + kMargin;
    return l;
}

std::vector<Tick> TicksFor(double lo, double hi) {
    std::vector<Tick> ticks;
    double span = hi - lo;
    if (!(span > 0.0) || !std::isfinite(span))
        return ticks;
    double rough = span / 5.0;
    double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double norm = rough / magnitude;
    double step = (norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0) * magnitude;
    double first = std::ceil(lo / step - 1e-9);
    for (double i = first;; i += 1.0) {
        double value = i * step;
        if (value > hi + step * 1e-9)
            break;
        if (std::fabs(value) < step * 1e-9)
            value = 0.0;
        ticks.push_back(Tick{value, TickLabel(value, step)});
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

Picture RenderHeatMap(const Map& map, double lo, double hi, const HeatMapText& text,
                      HeatMapLayout* layoutOut) {
    // Very small or large values are labelled in a power of ten named in the
    // bar's label.
    const int exponent = ScaleExponent(lo, hi);
    const double scale = std::pow(10.0, -exponent);
    std::vector<Tick> ticks = TicksFor(lo * scale, hi * scale);
    for (Tick& t : ticks)
        t.value /= scale;
    HeatMapLayout l = LayOutHeatMap(map.rows, map.cols, LongestLabel(ticks));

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
            Rgb color = std::isfinite(v) ? ColorOf((v - lo) / span, text.colors) : kNoDataColor;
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
            PutPixel(data, stride, l.barX + x, l.barY + y, ColorOf(t, text.colors));
    }
    cairo_surface_mark_dirty(surface);

    // One-pixel frames around the map and the bar, tick marks and their labels.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, l.barX - 0.5, l.barY - 0.5, l.barWidth + 1, l.barHeight + 1);
    cairo_stroke(cr);
    cairo_rectangle(cr, l.mapX - 0.5, l.mapY - 0.5, l.mapWidth + 1, l.mapHeight + 1);
    cairo_stroke(cr);
    auto barRow = [&](double value) {
        return l.barY + static_cast<int>(std::lround((hi - value) / span * (l.barHeight - 1)));
    };
    for (const Tick& tick : ticks) {
        cairo_rectangle(cr, l.barX + l.barWidth, barRow(tick.value), kTickLength + 1, 1);
        cairo_fill(cr);
    }
    // Pixel axes: a tick at the middle of its element.
    const std::vector<Tick> columnTicks = PixelTicks(map.cols), rowTicks = PixelTicks(map.rows);
    auto middle = [&](int start, double element) {
        return start + static_cast<int>(std::floor((element + 0.5) * l.scale));
    };
    for (const Tick& tick : columnTicks) {
        cairo_rectangle(cr, middle(l.mapX, tick.value), l.mapY + l.mapHeight + 1, 1, kTickLength);
        cairo_fill(cr);
    }
    for (const Tick& tick : rowTicks) {
        cairo_rectangle(cr, l.mapX - 1 - kTickLength, middle(l.mapY, tick.value), kTickLength, 1);
        cairo_fill(cr);
    }
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    for (const Tick& tick : ticks)
        canvas.Text(l.labelX, barRow(tick.value) + 0.5, tick.label, TextAnchor::Left, kLabelFontSize);
    const int below = l.mapY + l.mapHeight + 1 + kTickLength;
    for (const Tick& tick : columnTicks) {
        canvas.Text(middle(l.mapX, tick.value) + 0.5, below + 10, tick.label, TextAnchor::Centre,
                    kLabelFontSize);
    }
    for (const Tick& tick : rowTicks) {
        canvas.Text(l.mapX - 1 - kTickLength - kLabelGap, middle(l.mapY, tick.value) + 0.5,
                    tick.label, TextAnchor::Right, kLabelFontSize);
    }
    canvas.Text(l.mapX + l.mapWidth / 2.0, below + 32, "column x [px]", TextAnchor::Centre,
                kLabelFontSize);
    canvas.Text(kMargin + kAxisLabel / 2.0, l.mapY + l.mapHeight / 2.0, "row y [px]",
                TextAnchor::Centre, kLabelFontSize, false, true);
    canvas.Text(l.barLabelX, l.barY + l.barHeight / 2.0, ScaledLabel(text.barLabel, exponent), TextAnchor::Centre,
                kLabelFontSize, false, true);
    canvas.Text(l.width / 2.0, kMargin + kTitleBand / 2.0 - 4,
                text.title, TextAnchor::Centre, kTitleFontSize, true);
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

}  // namespace mapfiles
