// A small 2D raster layer: an RGBA image that vector paths, linear gradients and lines of text
// are drawn into, read back pixel by pixel and written as PNG bytes. The graphics library
// behind it stays in RasterImage.cpp.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Expected.hpp"

namespace nimbrel::raster {

// sRGB components and alpha, each from 0 to 1, not premultiplied.
struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const Rgba&) const = default;
};

// x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0.
struct Matrix {
  double xx = 1;
  double yx = 0;
  double xy = 0;
  double yy = 1;
  double x0 = 0;
  double y0 = 0;

  // Finite, with a determinant that is finite and not zero.
  bool invertible() const;
};

struct PathElement {
  enum class Verb { move, line, curve, close };
  Verb verb = Verb::move;
  // move and line use the first point; a cubic curve its two control points, then its end.
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0;
};

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct Stroke {
  double width = 1;
  LineCap cap = LineCap::butt;
  LineJoin join = LineJoin::miter;
  double miterLimit = 10;
  std::vector<double> dashes{};
  double dashPhase = 0;
};

// Colours spread evenly along the axis from (0, 0) to (1, 0), the end colours continuing past
// both ends. Immutable once made, so one value may be drawn from several threads.
class Gradient {
 public:
  // Nothing for an empty list or when the library refuses.
  static std::optional<Gradient> make(std::span<const Rgba> colors);

 private:
  friend class Image;
  std::shared_ptr<void> pattern_;
};

// A gradient laid along the axis from (x0, y0) to (x1, y1) of the drawing's space.
struct LinearPaint {
  Gradient gradient;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One line of text laid out once in the sans-serif face: glyphs and metrics at a point size.
class TextLine {
 public:
  // An empty line (no glyphs, zero metrics) when the size is not positive and finite or the
  // text cannot be laid out.
  static TextLine layout(std::string_view text, double size, bool bold);

  double width() const { return width_; }
  double ascent() const { return ascent_; }
  double descent() const { return descent_; }  // below the baseline, positive
  bool empty() const { return glyphs_.empty(); }

 private:
  friend class Image;
  struct Glyph {
    unsigned long index = 0;
    double x = 0, y = 0;
  };
  std::shared_ptr<void> face_;
  double size_ = 0;
  std::vector<Glyph> glyphs_;
  double width_ = 0, ascent_ = 0, descent_ = 0;
};

class Image {
 public:
  // A fully transparent image.
  static Expected<Image> create(int width, int height);
  static Expected<Image> decodePng(std::string_view bytes);

  Image(Image&&) noexcept;
  Image& operator=(Image&&) noexcept;
  ~Image();

  int width() const;
  int height() const;
  Expected<std::string> encodePng() const;
  // The pixel in row y, column x; transparent black outside the image.
  Rgba pixel(int x, int y) const;
  void clear();

  // Each call draws one shape in the space `matrix` maps to pixels, its alpha multiplied by
  // `alpha`. A shape with a non-invertible matrix or a non-finite number draws nothing and
  // gives false; the image stays usable either way.
  bool fill(const Matrix& matrix, std::span<const PathElement> path, const Rgba& color,
            double alpha);
  bool fill(const Matrix& matrix, std::span<const PathElement> path, const LinearPaint& paint,
            double alpha);
  bool stroke(const Matrix& matrix, std::span<const PathElement> path, const Stroke& stroke,
              const Rgba& color, double alpha);
  bool stroke(const Matrix& matrix, std::span<const PathElement> path, const Stroke& stroke,
              const LinearPaint& paint, double alpha);
  // Draws the line with its baseline starting at (x, y).
  bool text(const Matrix& matrix, const TextLine& line, double x, double y, const Rgba& color,
            double alpha);

 private:
  struct Surface;
  explicit Image(std::unique_ptr<Surface> surface);
  std::unique_ptr<Surface> surface_;
};

}  // namespace nimbrel::raster
