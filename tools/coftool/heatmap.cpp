#include "heatmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "replacefile.h"

namespace coftool {

namespace {

// A 5 x 7 bitmap font for tick labels: one byte per row, bit 4 the leftmost
// column.
struct Glyph {
    char c;
    unsigned char rows[7];
};

const Glyph kFont[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
    {'e', {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e}},
};

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kFontScale = 2;                             // glyph pixels are 2 x 2
constexpr int kAdvance = (kGlyphWidth + 1) * kFontScale;  // one blank column between glyphs
constexpr int kMargin = 16;
constexpr int kBarGap = 16;
constexpr int kBarWidth = 24;
constexpr int kTickLength = 5;
constexpr int kLabelGap = 4;
constexpr int kMinBarHeight = 160;
constexpr int kSmallMap = 256;  // maps smaller than this are enlarged
constexpr int kMaxScale = 64;

const Rgb kBackground = {255, 255, 255};
const Rgb kInk = {0, 0, 0};

const Glyph* GlyphFor(char c) {
    for (const Glyph& g : kFont) {
        if (g.c == c)
            return &g;
    }
    return nullptr;
}

class Canvas {
  public:
    explicit Canvas(Picture* picture) : p_(picture) {}
    void Set(int x, int y, Rgb color) {
        if (x < 0 || y < 0 || x >= p_->width || y >= p_->height)
            return;
        unsigned char* px = &p_->rgb[(static_cast<std::size_t>(y) * p_->width + x) * 3];
        px[0] = color.r;
        px[1] = color.g;
        px[2] = color.b;
    }
    void Fill(int x, int y, int w, int h, Rgb color) {
        for (int yy = y; yy < y + h; ++yy) {
            for (int xx = x; xx < x + w; ++xx)
                Set(xx, yy, color);
        }
    }
    // Text with its left edge at x and its vertical middle at y.
    void Text(int x, int y, const std::string& text, Rgb color) {
        int top = y - kGlyphHeight * kFontScale / 2;
        for (char c : text) {
            if (const Glyph* g = GlyphFor(c)) {
                for (int row = 0; row < kGlyphHeight; ++row) {
                    for (int col = 0; col < kGlyphWidth; ++col) {
                        if (g->rows[row] & (0x10 >> col)) {
                            Fill(x + col * kFontScale, top + row * kFontScale, kFontScale,
                                 kFontScale, color);
                        }
                    }
                }
            }
            x += kAdvance;
        }
    }

  private:
    Picture* p_;
};

std::string FormatTick(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

}  // namespace

HeatMapLayout LayOutHeatMap(std::size_t rows, std::size_t cols, std::size_t labelChars) {
    HeatMapLayout l;
    std::size_t longest = std::max<std::size_t>(1, std::max(rows, cols));
    l.scale = longest >= static_cast<std::size_t>(kSmallMap)
                  ? 1
                  : std::min(kMaxScale, static_cast<int>(kSmallMap / longest));
    l.mapX = kMargin;
    l.mapY = kMargin;
    l.mapWidth = static_cast<int>(cols) * l.scale;
    l.mapHeight = static_cast<int>(rows) * l.scale;
    l.barX = l.mapX + l.mapWidth + kBarGap;
    l.barY = kMargin;
    l.barWidth = kBarWidth;
    l.barHeight = std::max(l.mapHeight, kMinBarHeight);
    l.labelX = l.barX + l.barWidth + kTickLength + kLabelGap;
    l.width = l.labelX + static_cast<int>(labelChars) * kAdvance + kMargin;
    l.height = kMargin + std::max(l.mapHeight, l.barHeight) + kMargin;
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
    // Enough significant digits that neighbouring labels differ.
    double largest = std::max(std::fabs(lo), std::fabs(hi));
    int digits =
        static_cast<int>(std::floor(std::log10(largest)) - std::floor(std::log10(step))) + 1;
    digits = std::min(std::max(digits, 1), 12);
    double first = std::ceil(lo / step - 1e-9);
    for (double i = first;; i += 1.0) {
        double value = i * step;
        if (value > hi + step * 1e-9)
            break;
        if (std::fabs(value) < step * 1e-9)
            value = 0.0;
        ticks.push_back(Tick{value, FormatTick(value, digits)});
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

    Picture picture;
    picture.width = l.width;
    picture.height = l.height;
    picture.rgb.resize(static_cast<std::size_t>(l.width) * l.height * 3);
    Canvas canvas(&picture);
    canvas.Fill(0, 0, l.width, l.height, kBackground);

    const double span = hi - lo;
    for (std::size_t r = 0; r < map.rows; ++r) {
        for (std::size_t c = 0; c < map.cols; ++c) {
            double v = map.values[r * map.cols + c];
            Rgb color = std::isfinite(v) ? ColorOf((v - lo) / span) : kNoDataColor;
            canvas.Fill(l.mapX + static_cast<int>(c) * l.scale,
                        l.mapY + static_cast<int>(r) * l.scale, l.scale, l.scale, color);
        }
    }

    // The bar runs from hi at its top row to lo at its bottom row, with a
    // one-pixel frame around it.
    canvas.Fill(l.barX - 1, l.barY - 1, l.barWidth + 2, l.barHeight + 2, kInk);
    for (int y = 0; y < l.barHeight; ++y) {
        double t = l.barHeight > 1 ? 1.0 - static_cast<double>(y) / (l.barHeight - 1) : 0.0;
        canvas.Fill(l.barX, l.barY + y, l.barWidth, 1, ColorOf(t));
    }
    for (const Tick& tick : ticks) {
        int y =
            l.barY + static_cast<int>(std::lround((hi - tick.value) / span * (l.barHeight - 1)));
        canvas.Fill(l.barX + l.barWidth, y, kTickLength + 1, 1, kInk);
        canvas.Text(l.labelX, y, tick.label, kInk);
    }
    if (layoutOut)
        *layoutOut = l;
    return picture;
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

}  // namespace coftool
