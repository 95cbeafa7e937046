#include "NimbrelProtocol/Pet/CairoBuddyCanvas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace nimbrel {

namespace cairo_buddy_detail {

double component(double value) {
  return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0;
}

// NaN would break the caches' ordering: components are settled before they become keys.
BuddyColor settled(BuddyColor c) {
  return {component(c.red), component(c.green), component(c.blue), component(c.alpha)};
}

raster::Matrix matrixOf(const BuddyTransform& t) {
  return {t.a, t.b, t.c, t.d, t.tx, t.ty};
}

std::vector<raster::PathElement> elementsOf(const BuddyPath& path) {
  using Verb = BuddyPath::Element::Verb;
  std::vector<raster::PathElement> elements;
  elements.reserve(path.elements().size());
  for (const auto& e : path.elements()) {
    const auto& p = e.points;
    switch (e.verb) {
      case Verb::move:
        elements.push_back({raster::PathElement::Verb::move, p[0].x, p[0].y});
        break;
      case Verb::line:
        elements.push_back({raster::PathElement::Verb::line, p[0].x, p[0].y});
        break;
      case Verb::curve:
        elements.push_back(
            {raster::PathElement::Verb::curve, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y});
        break;
      case Verb::close:
        elements.push_back({raster::PathElement::Verb::close});
        break;
    }
  }
  return elements;
}

raster::Stroke strokeOf(const BuddyStrokeStyle& style) {
  return {style.lineWidth,
          style.lineCap == BuddyLineCap::round    ? raster::LineCap::round
          : style.lineCap == BuddyLineCap::square ? raster::LineCap::square
                                                  : raster::LineCap::butt,
          style.lineJoin == BuddyLineJoin::round   ? raster::LineJoin::round
          : style.lineJoin == BuddyLineJoin::bevel ? raster::LineJoin::bevel
                                                   : raster::LineJoin::miter,
          style.miterLimit,
          style.dash,
          style.dashPhase};
}

bool drawable(const BuddyTransform& transform, double opacity) {
  return transform.invertible() && std::isfinite(opacity);
}

template <class Map, class Key, class Value>
void insertBounded(Map& map, size_t limit, Key key, Value value) {
  if (map.size() > limit) map.clear();
  map.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace cairo_buddy_detail

using namespace cairo_buddy_detail;

CairoBuddyCaches& CairoBuddyCaches::shared() {
  static CairoBuddyCaches caches;
  return caches;
}

raster::Rgba CairoBuddyCaches::color(BuddyColor color) {
  const BuddyColor key = settled(color);
  {
    std::lock_guard guard(lock_);
    if (auto found = colors_.find(key); found != colors_.end()) return found->second;
  }
  const raster::Rgba converted{key.red, key.green, key.blue, key.alpha};
  std::lock_guard guard(lock_);
  insertBounded(colors_, colorLimit, key, converted);
  return converted;
}

std::optional<raster::Gradient> CairoBuddyCaches::gradient(const std::vector<BuddyColor>& colors) {
  std::vector<BuddyColor> key;
  key.reserve(colors.size());
  for (const auto& c : colors) key.push_back(settled(c));
  {
    std::lock_guard guard(lock_);
    if (auto found = gradients_.find(key); found != gradients_.end()) return found->second;
  }
  std::vector<raster::Rgba> converted;
  converted.reserve(key.size());
  for (const auto& c : key) converted.push_back(color(c));
  auto made = raster::Gradient::make(converted);
  if (!made) return std::nullopt;
  std::lock_guard guard(lock_);
  insertBounded(gradients_, gradientLimit, std::move(key), *made);
  return made;
}

std::shared_ptr<const raster::TextLine> CairoBuddyCaches::line(std::string_view text, double size,
                                                               BuddyFontWeight weight) {
  const std::string key = fmt::format("{}|{}|{}", text, size, printed(weight));
  {
    std::lock_guard guard(lock_);
    if (auto found = lines_.find(key); found != lines_.end()) return found->second;
  }
  const bool bold = weight == BuddyFontWeight::bold || weight == BuddyFontWeight::heavy ||
                    weight == BuddyFontWeight::black;
  auto made = std::make_shared<const raster::TextLine>(raster::TextLine::layout(text, size, bold));
  std::lock_guard guard(lock_);
  insertBounded(lines_, lineLimit, key, made);
  return made;
}

CairoBuddyCaches::Counts CairoBuddyCaches::counts() const {
  std::lock_guard guard(lock_);
  return {colors_.size(), gradients_.size(), lines_.size()};
}

CairoBuddyCanvas::CairoBuddyCanvas(raster::Image image, CairoBuddyCaches& caches)
    : image_(std::move(image)), caches_(caches) {}

Expected<std::shared_ptr<CairoBuddyCanvas>> CairoBuddyCanvas::make(int width, int height,
                                                                   CairoBuddyCaches& caches) {
  auto image = raster::Image::create(width, height);
  if (!image) return image.error();
  return std::shared_ptr<CairoBuddyCanvas>(new CairoBuddyCanvas(std::move(*image), caches));
}

void CairoBuddyCanvas::paint(const BuddyPath& path, const BuddyInk& ink,
                             const BuddyTransform& transform, double opacity) {
  if (!drawable(transform, opacity) || path.empty()) return;
  const auto elements = elementsOf(path);
  if (const auto* color = std::get_if<BuddyColor>(&ink.value)) {
    const raster::Rgba rgba = caches_.color(*color);
    std::lock_guard guard(mutex_);
    (void)image_.fill(matrixOf(transform), elements, rgba, opacity);
    return;
  }
  const auto& gradient = std::get<BuddyGradient>(ink.value);
  auto made = caches_.gradient(gradient.colors);
  if (!made) return;
  const raster::LinearPaint paint{*made, gradient.start.x, gradient.start.y, gradient.end.x,
                                  gradient.end.y};
  std::lock_guard guard(mutex_);
  (void)image_.fill(matrixOf(transform), elements, paint, opacity);
}

void CairoBuddyCanvas::outline(const BuddyPath& path, const BuddyInk& ink,
                               const BuddyStrokeStyle& style, const BuddyTransform& transform,
                               double opacity) {
  if (!drawable(transform, opacity) || path.empty()) return;
  const auto elements = elementsOf(path);
  const raster::Stroke stroke = strokeOf(style);
  if (const auto* color = std::get_if<BuddyColor>(&ink.value)) {
    const raster::Rgba rgba = caches_.color(*color);
    std::lock_guard guard(mutex_);
    (void)image_.stroke(matrixOf(transform), elements, stroke, rgba, opacity);
    return;
  }
  const auto& gradient = std::get<BuddyGradient>(ink.value);
  auto made = caches_.gradient(gradient.colors);
  if (!made) return;
  const raster::LinearPaint paint{*made, gradient.start.x, gradient.start.y, gradient.end.x,
                                  gradient.end.y};
  std::lock_guard guard(mutex_);
  (void)image_.stroke(matrixOf(transform), elements, stroke, paint, opacity);
}

BuddyPoint CairoBuddyCanvas::textOrigin(const raster::TextLine& line, BuddyPoint at) {
  return {at.x - line.width() / 2, at.y + (line.ascent() - line.descent()) / 2};
}

void CairoBuddyCanvas::drawText(std::string_view text, double size, BuddyFontWeight weight,
                                BuddyColor color, BuddyPoint at, const BuddyTransform& transform,
                                double opacity) {
  if (!drawable(transform, opacity)) return;
  const auto line = caches_.line(text, size, weight);
  const raster::Rgba rgba = caches_.color(color);
  const BuddyPoint origin = textOrigin(*line, at);
  std::lock_guard guard(mutex_);
  (void)image_.text(matrixOf(transform), *line, origin.x, origin.y, rgba, opacity);
}

int CairoBuddyCanvas::width() const {
  std::lock_guard guard(mutex_);
  return image_.width();
}

int CairoBuddyCanvas::height() const {
  std::lock_guard guard(mutex_);
  return image_.height();
}

raster::Rgba CairoBuddyCanvas::pixel(int x, int y) const {
  std::lock_guard guard(mutex_);
  return image_.pixel(x, y);
}

Expected<std::string> CairoBuddyCanvas::png() const {
  std::lock_guard guard(mutex_);
  return image_.encodePng();
}

void CairoBuddyCanvas::clear() {
  std::lock_guard guard(mutex_);
  image_.clear();
}

}  // namespace nimbrel
