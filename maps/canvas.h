// A white cairo picture to draw on, with text in the sans-serif face, handed
// on as the RGB picture that WritePng encodes.
#ifndef CALIB_TOOLS_COFTOOL_CANVAS_H
#define CALIB_TOOLS_COFTOOL_CANVAS_H

#include <string>

#include <cairo.h>

#include "heatmap.h"

namespace mapfiles {

constexpr double kLabelFontSize = 13.0;
constexpr double kTitleFontSize = 16.0;

enum class TextAnchor { Left, Centre, Right };

// Releases the font and drawing caches that cairo and fontconfig keep for the
// whole process; called once at the end, after the last picture.
void ReleasePictureCaches();

class Canvas {
  public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* Context() { return cr_; }
    cairo_surface_t* Surface() { return surface_; }

    // Text whose vertical middle (of its digits and capitals) is at y and
    // whose left edge, centre or right edge is at x; upright or turned a
    // quarter to the left (read from bottom to top, x then its middle).
    void Text(double x, double y, const std::string& text, TextAnchor anchor, double size,
              bool bold = false, bool turned = false);
    double TextWidth(const std::string& text, double size, bool bold = false);

    void SetColor(Rgb color, double alpha = 1.0);

    Picture ToPicture();

  private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

}  // namespace mapfiles

#endif
