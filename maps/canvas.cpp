#include "canvas.h"

#include <cstdint>

#include <fontconfig/fontconfig.h>

namespace mapfiles {

namespace {

void Face(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

}  // namespace

void ReleasePictureCaches() {
    cairo_debug_reset_static_data();
    FcFini();
}

Canvas::Canvas(int width, int height)
    : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
      cr_(cairo_create(surface_)) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
    cairo_set_source_rgb(cr_, 0, 0, 0);
}

Canvas::~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

double Canvas::TextWidth(const std::string& text, double size, bool bold) {
    Face(cr_, size, bold);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    return e.x_advance;
}

void Canvas::Text(double x, double y, const std::string& text, TextAnchor anchor, double size,
                  bool bold, bool turned) {
    Face(cr_, size, bold);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    cairo_text_extents_t digits;
    cairo_text_extents(cr_, "0", &digits);
    double dx = 0.0;
    if (anchor == TextAnchor::Centre)
        dx = -e.x_advance / 2.0;
    else if (anchor == TextAnchor::Right)
        dx = -e.x_advance;
    const double dy = -digits.y_bearing / 2.0;  // the digits' middle onto y
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    if (turned)
        cairo_rotate(cr_, -1.5707963267948966);
    cairo_move_to(cr_, dx, dy);
    cairo_show_text(cr_, text.c_str());
    cairo_restore(cr_);
}

void Canvas::SetColor(Rgb color, double alpha) {
    cairo_set_source_rgba(cr_, color.r / 255.0, color.g / 255.0, color.b / 255.0, alpha);
}

Picture Canvas::ToPicture() {
    cairo_surface_flush(surface_);
    Picture p;
    p.width = cairo_image_surface_get_width(surface_);
    p.height = cairo_image_surface_get_height(surface_);
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    for (int y = 0; y < p.height; ++y) {
        const std::uint32_t* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < p.width; ++x) {
            unsigned char* out = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
            out[0] = static_cast<unsigned char>(row[x] >> 16);
            out[1] = static_cast<unsigned char>(row[x] >> 8);
            out[2] = static_cast<unsigned char>(row[x]);
        }
    }
    return p;
}

}  // namespace mapfiles
