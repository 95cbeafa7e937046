#include "Platform/RasterImage.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_RASTER_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBREL_RASTER_LEAK_CHECKED 1
#endif
#endif

#ifdef NIMBREL_RASTER_LEAK_CHECKED
// The font library keeps the fonts it has matched and its parsed configuration for the life of
// the process, out of the leak checker's sight; those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

namespace nimbrel::raster {

namespace raster_detail {

constexpr int maxSide = 32767;

double unit(double value) {
  return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
}

bool finite(double value) {
  return std::isfinite(value);
}

bool finitePath(std::span<const PathElement> path) {
  return std::all_of(path.begin(), path.end(), [](const PathElement& e) {
    return finite(e.x1) && finite(e.y1) && finite(e.x2) && finite(e.y2) && finite(e.x3) &&
           finite(e.y3);
  });
}

cairo_matrix_t cairoMatrix(const Matrix& m) {
  cairo_matrix_t matrix;
  cairo_matrix_init(&matrix, m.xx, m.yx, m.xy, m.yy, m.x0, m.y0);
  return matrix;
}

void addPath(cairo_t* cr, std::span<const PathElement> path) {
  cairo_new_path(cr);
  for (const auto& e : path) {
    switch (e.verb) {
      case PathElement::Verb::move:
        cairo_move_to(cr, e.x1, e.y1);
        break;
      case PathElement::Verb::line:
        cairo_line_to(cr, e.x1, e.y1);
        break;
      case PathElement::Verb::curve:
        cairo_curve_to(cr, e.x1, e.y1, e.x2, e.y2, e.x3, e.y3);
        break;
      case PathElement::Verb::close:
        cairo_close_path(cr);
        break;
    }
  }
}

void setStroke(cairo_t* cr, const Stroke& stroke) {
  cairo_set_line_width(cr, finite(stroke.width) ? std::max(stroke.width, 0.0) : 0.0);
  cairo_set_line_cap(cr, stroke.cap == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                         : stroke.cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                         : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, stroke.join == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                          : stroke.join == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                           : CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, finite(stroke.miterLimit) ? std::max(stroke.miterLimit, 1.0) : 10.0);
  // The library refuses negative lengths or dashes that add up to nothing; such a pattern
  // strokes solid.
  double total = 0;
  bool usable = !stroke.dashes.empty();
  for (double length : stroke.dashes) {
    if (!finite(length) || length < 0) usable = false;
    total += usable ? length : 0;
  }
  if (usable && total > 0 && std::isfinite(total)) {
    cairo_set_dash(cr, stroke.dashes.data(), static_cast<int>(stroke.dashes.size()),
                   finite(stroke.dashPhase) ? stroke.dashPhase : 0.0);
  } else {
    cairo_set_dash(cr, nullptr, 0, 0);
  }
}

void setSource(cairo_t* cr, const Rgba& color, double alpha) {
  cairo_set_source_rgba(cr, unit(color.red), unit(color.green), unit(color.blue),
                        unit(color.alpha) * alpha);
}

// Sets the gradient as the source along its axis in the current user space.
bool setGradientSource(cairo_t* cr, const LinearPaint& paint, cairo_pattern_t* pattern) {
  const double dx = paint.x1 - paint.x0;
  const double dy = paint.y1 - paint.y0;
  const double lengthSquared = dx * dx + dy * dy;
  if (!finite(paint.x0) || !finite(paint.y0) || !(lengthSquared > 0) ||
      !std::isfinite(lengthSquared)) {
    return false;
  }
  cairo_matrix_t user;
  cairo_get_matrix(cr, &user);
  cairo_matrix_t axis;
  cairo_matrix_init(&axis, dx, dy, -dy, dx, paint.x0, paint.y0);
  cairo_transform(cr, &axis);
  cairo_set_source(cr, pattern);
  cairo_set_matrix(cr, &user);
  return true;
}

}  // namespace raster_detail

using namespace raster_detail;

bool Matrix::invertible() const {
  if (!finite(xx) || !finite(yx) || !finite(xy) || !finite(yy) || !finite(x0) || !finite(y0))
    return false;
  const double determinant = xx * yy - yx * xy;
  return std::isfinite(determinant) && determinant != 0;
}

std::optional<Gradient> Gradient::make(std::span<const Rgba> colors) {
  if (colors.empty()) return std::nullopt;
  cairo_pattern_t* pattern = cairo_pattern_create_linear(0, 0, 1, 0);
  const double last = static_cast<double>(colors.size() - 1);
  for (size_t i = 0; i < colors.size(); ++i) {
    const Rgba& c = colors[i];
    cairo_pattern_add_color_stop_rgba(pattern, last > 0 ? static_cast<double>(i) / last : 0.0,
                                      unit(c.red), unit(c.green), unit(c.blue), unit(c.alpha));
  }
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  if (cairo_pattern_status(pattern) != CAIRO_STATUS_SUCCESS) {
    cairo_pattern_destroy(pattern);
    return std::nullopt;
  }
  Gradient gradient;
  gradient.pattern_ = std::shared_ptr<void>(
      pattern, [](void* p) { cairo_pattern_destroy(static_cast<cairo_pattern_t*>(p)); });
  return gradient;
}

TextLine TextLine::layout(std::string_view text, double size, bool bold) {
  TextLine line;
  if (!std::isfinite(size) || size <= 0 || size > 1e5) return line;
  cairo_font_face_t* face =
      cairo_toy_font_face_create("sans-serif", CAIRO_FONT_SLANT_NORMAL,
                                 bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  std::shared_ptr<void> faceHandle(
      face, [](void* f) { cairo_font_face_destroy(static_cast<cairo_font_face_t*>(f)); });
  if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) return line;

  cairo_matrix_t fontMatrix, identity;
  cairo_matrix_init_scale(&fontMatrix, size, size);
  cairo_matrix_init_identity(&identity);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_scaled_font_t* font = cairo_scaled_font_create(face, &fontMatrix, &identity, options);
  cairo_font_options_destroy(options);

  cairo_glyph_t* glyphs = nullptr;
  int count = 0;
  const bool laidOut = cairo_scaled_font_status(font) == CAIRO_STATUS_SUCCESS &&
                       cairo_scaled_font_text_to_glyphs(
                           font, 0, 0, text.data(), static_cast<int>(text.size()), &glyphs, &count,
                           nullptr, nullptr, nullptr) == CAIRO_STATUS_SUCCESS;
  if (laidOut) {
    cairo_font_extents_t fontExtents;
    cairo_scaled_font_extents(font, &fontExtents);
    cairo_text_extents_t textExtents;
    cairo_scaled_font_glyph_extents(font, glyphs, count, &textExtents);
    line.face_ = faceHandle;
    line.size_ = size;
    line.width_ = textExtents.x_advance;
    line.ascent_ = fontExtents.ascent;
    line.descent_ = fontExtents.descent;
    line.glyphs_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      line.glyphs_.push_back({glyphs[i].index, glyphs[i].x, glyphs[i].y});
  }
  if (glyphs) cairo_glyph_free(glyphs);
  cairo_scaled_font_destroy(font);
  return line;
}

struct Image::Surface {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;

  explicit Surface(cairo_surface_t* s) : surface(s), cr(cairo_create(s)) {}
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // The library's errors stick to a context; a context that failed is replaced so that the
  // next drawing works again.
  bool settle() {
    if (cairo_status(cr) == CAIRO_STATUS_SUCCESS) return true;
    cairo_destroy(cr);
    cr = cairo_create(surface);
    return false;
  }
};

Image::Image(std::unique_ptr<Surface> surface) : surface_(std::move(surface)) {}
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

Expected<Image> Image::create(int width, int height) {
  if (width < 1 || height < 1 || width > maxSide || height > maxSide)
    return Error{"An image needs a width and height from 1 to 32767 pixels."};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    const std::string reason = cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    return Error{"Could not make an image: " + reason + "."};
  }
  return Image(std::make_unique<Surface>(surface));
}

Expected<Image> Image::decodePng(std::string_view bytes) {
  struct Reader {
    std::string_view rest;
  } reader{bytes};
  auto read = [](void* closure, unsigned char* data, unsigned int length) -> cairo_status_t {
    auto* r = static_cast<Reader*>(closure);
    if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->rest.data(), length);
    r->rest.remove_prefix(length);
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Error{"The bytes are not a readable PNG image."};
  }
  return Image(std::make_unique<Surface>(surface));
}

int Image::width() const {
  return cairo_image_surface_get_width(surface_->surface);
}
int Image::height() const {
  return cairo_image_surface_get_height(surface_->surface);
}

Expected<std::string> Image::encodePng() const {
  std::string bytes;
  auto write = [](void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_flush(surface_->surface);
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface_->surface, write, &bytes);
  if (status != CAIRO_STATUS_SUCCESS)
    return Error{std::string("Could not write the image as PNG: ") +
                 cairo_status_to_string(status) + "."};
  return bytes;
}

Rgba Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width() || y >= height()) return Rgba{0, 0, 0, 0};
  cairo_surface_flush(surface_->surface);
  const unsigned char* data = cairo_image_surface_get_data(surface_->surface);
  const int stride = cairo_image_surface_get_stride(surface_->surface);
  if (!data) return Rgba{0, 0, 0, 0};
  std::uint32_t value;
  std::memcpy(&value, data + static_cast<size_t>(y) * static_cast<size_t>(stride) + 4 * x, 4);
  const bool hasAlpha = cairo_image_surface_get_format(surface_->surface) == CAIRO_FORMAT_ARGB32;
  const double alpha = hasAlpha ? ((value >> 24) & 0xff) / 255.0 : 1.0;
  if (alpha == 0) return Rgba{0, 0, 0, 0};
  auto channel = [&](int shift) {
    return std::min(1.0, ((value >> shift) & 0xff) / 255.0 / alpha);
  };
  return Rgba{channel(16), channel(8), channel(0), alpha};
}

void Image::clear() {
  cairo_t* cr = surface_->cr;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_restore(cr);
  surface_->settle();
}

namespace raster_detail {

// Sets the matrix and path of one drawing, or says why it cannot be drawn.
bool beginShape(cairo_t* cr, const Matrix& matrix, std::span<const PathElement> path,
                double alpha) {
  if (!matrix.invertible() || !finitePath(path) || !std::isfinite(alpha)) return false;
  const cairo_matrix_t m = cairoMatrix(matrix);
  cairo_save(cr);
  cairo_set_matrix(cr, &m);
  addPath(cr, path);
  return true;
}

}  // namespace raster_detail

bool Image::fill(const Matrix& matrix, std::span<const PathElement> path, const Rgba& color,
                 double alpha) {
  cairo_t* cr = surface_->cr;
  if (!beginShape(cr, matrix, path, alpha)) return false;
  setSource(cr, color, std::clamp(alpha, 0.0, 1.0));
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
  cairo_restore(cr);
  return surface_->settle();
}

bool Image::fill(const Matrix& matrix, std::span<const PathElement> path, const LinearPaint& paint,
                 double alpha) {
  cairo_t* cr = surface_->cr;
  auto* pattern = static_cast<cairo_pattern_t*>(paint.gradient.pattern_.get());
  if (!pattern || !beginShape(cr, matrix, path, alpha)) return false;
  bool drawn = setGradientSource(cr, paint, pattern);
  if (drawn) {
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    if (alpha >= 1) {
      cairo_fill(cr);
    } else {
      cairo_clip(cr);
      cairo_paint_with_alpha(cr, std::max(alpha, 0.0));
    }
  }
  cairo_new_path(cr);
  cairo_restore(cr);
  return surface_->settle() && drawn;
}

bool Image::stroke(const Matrix& matrix, std::span<const PathElement> path, const Stroke& stroke,
                   const Rgba& color, double alpha) {
  cairo_t* cr = surface_->cr;
  if (!beginShape(cr, matrix, path, alpha)) return false;
  setStroke(cr, stroke);
  setSource(cr, color, std::clamp(alpha, 0.0, 1.0));
  cairo_stroke(cr);
  cairo_restore(cr);
  return surface_->settle();
}

bool Image::stroke(const Matrix& matrix, std::span<const PathElement> path, const Stroke& stroke,
                   const LinearPaint& paint, double alpha) {
  cairo_t* cr = surface_->cr;
  auto* pattern = static_cast<cairo_pattern_t*>(paint.gradient.pattern_.get());
  if (!pattern || !matrix.invertible() || !finitePath(path) || !std::isfinite(alpha)) return false;
  const bool grouped = alpha < 1;
  if (grouped) cairo_push_group(cr);
  bool drawn = beginShape(cr, matrix, path, alpha);
  if (drawn) {
    setStroke(cr, stroke);
    drawn = setGradientSource(cr, paint, pattern);
    if (drawn) cairo_stroke(cr);
    cairo_new_path(cr);
    cairo_restore(cr);
  }
  if (grouped) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, std::max(alpha, 0.0));
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
  }
  return surface_->settle() && drawn;
}

bool Image::text(const Matrix& matrix, const TextLine& line, double x, double y, const Rgba& color,
                 double alpha) {
  cairo_t* cr = surface_->cr;
  if (line.empty() || !finite(x) || !finite(y) || !beginShape(cr, matrix, {}, alpha)) return false;
  cairo_set_font_face(cr, static_cast<cairo_font_face_t*>(line.face_.get()));
  cairo_set_font_size(cr, line.size_);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  setSource(cr, color, std::clamp(alpha, 0.0, 1.0));
  std::vector<cairo_glyph_t> glyphs;
  glyphs.reserve(line.glyphs_.size());
  for (const auto& g : line.glyphs_) glyphs.push_back({g.index, g.x + x, g.y + y});
  cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  cairo_restore(cr);
  return surface_->settle();
}

}  // namespace nimbrel::raster
