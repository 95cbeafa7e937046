/*
 * Records shapes as a flat list of moves, lines, cubics and closes. The drawing calls keep
 * `current_` at the pen and `start_` at the last move, and quadratic curves and corner arcs are
 * worked out from the pen, so calls must come in drawing order. A drawing call on an empty path
 * first adds a move, so a path that is not empty begins with one. Rectangles, ellipses and rounded
 * rectangles all run clockwise on screen, so under the non-zero rule overlapping ones join instead
 * of cutting holes.
 */
#include "NimbrelProtocol/Pet/BuddyPath.hpp"

#include <algorithm>
#include <limits>

namespace nimbrel {

namespace buddy_path_detail {

// A quarter circle as one cubic curve: its control points sit this far along the tangents.
constexpr double kappa = 0.5522847498307936;

BuddyPoint lerp(BuddyPoint from, BuddyPoint to, double f) {
  return {from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
}

}  // namespace buddy_path_detail

using namespace buddy_path_detail;

void BuddyPath::moveTo(BuddyPoint p) {
  elements_.push_back({Element::Verb::move, {p}});
  current_ = start_ = p;
}

void BuddyPath::lineTo(BuddyPoint p) {
  if (elements_.empty()) return moveTo(p);
  elements_.push_back({Element::Verb::line, {p}});
  current_ = p;
}

// Raises the curve to a cubic of exactly the same shape, with control points two thirds of the way
// to `control`. From (0, 0) to (6, 0) with control (3, 6) they are (2, 4) and (4, 4). The move
// must come first, because the first of them depends on `current_`.
void BuddyPath::quadCurveTo(BuddyPoint end, BuddyPoint control) {
  if (elements_.empty()) moveTo(control);
  curveTo(end, lerp(current_, control, 2.0 / 3.0), lerp(end, control, 2.0 / 3.0));
}

void BuddyPath::curveTo(BuddyPoint end, BuddyPoint control1, BuddyPoint control2) {
  if (elements_.empty()) moveTo(control1);
  elements_.push_back({Element::Verb::curve, {control1, control2, end}});
  current_ = end;
}

// Does nothing on an empty path or straight after another close. The pen returns to the subpath's
// start, so a following line leaves from there.
void BuddyPath::closeSubpath() {
  if (elements_.empty() || elements_.back().verb == Element::Verb::close) return;
  elements_.push_back({Element::Verb::close, {}});
  current_ = start_;
}

void BuddyPath::addRect(BuddyRect rect) {
  // Makes negative sizes positive first, which keeps the direction the same for every rectangle.
  const BuddyRect r = rect.standardized();
  moveTo({r.x, r.y});
  lineTo({r.maxX(), r.y});
  lineTo({r.maxX(), r.maxY()});
  lineTo({r.x, r.maxY()});
  closeSubpath();
}

void BuddyPath::addEllipse(BuddyRect box) {
  const BuddyRect r = box.standardized();
  const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
  const double rx = r.width / 2, ry = r.height / 2;
  const double kx = kappa * rx, ky = kappa * ry;
  // Starts at the rightmost point and passes the bottom, left and top, one cubic for each quarter.
  moveTo({r.maxX(), cy});
  curveTo({cx, r.maxY()}, {r.maxX(), cy + ky}, {cx + kx, r.maxY()});
  curveTo({r.x, cy}, {cx - kx, r.maxY()}, {r.x, cy + ky});
  curveTo({cx, r.y}, {r.x, cy - ky}, {cx - kx, r.y});
  curveTo({r.maxX(), cy}, {cx + kx, r.y}, {r.maxX(), cy - ky});
  closeSubpath();
}

// The pen must already stand where the arc begins, which is why each call follows a line to that
// point.
void BuddyPath::arcCorner(BuddyPoint end, BuddyPoint corner) {
  curveTo(end, lerp(current_, corner, kappa), lerp(end, corner, kappa));
}

void BuddyPath::addRoundedRect(BuddyRect rect, double radius) {
  const BuddyRect r = rect.standardized();
  // A 30 by 10 rectangle with radius 8 gets corners of 5. A negative, infinite or NaN radius
  // becomes 0 and gives a plain rectangle.
  const double limit = std::min(r.width, r.height) / 2;
  const double k = std::isfinite(radius) ? std::clamp(radius, 0.0, limit) : 0.0;
  if (!(k > 0)) return addRect(r);
  moveTo({r.x + k, r.y});
  lineTo({r.maxX() - k, r.y});
  arcCorner({r.maxX(), r.y + k}, {r.maxX(), r.y});
  lineTo({r.maxX(), r.maxY() - k});
  arcCorner({r.maxX() - k, r.maxY()}, {r.maxX(), r.maxY()});
  lineTo({r.x + k, r.maxY()});
  arcCorner({r.x, r.maxY() - k}, {r.x, r.maxY()});
  lineTo({r.x, r.y + k});
  arcCorner({r.x + k, r.y}, {r.x, r.y});
  closeSubpath();
}

BuddyPath BuddyPath::rect(BuddyRect rect) {
  BuddyPath path;
  path.addRect(rect);
  return path;
}

BuddyPath BuddyPath::ellipse(BuddyRect box) {
  BuddyPath path;
  path.addEllipse(box);
  return path;
}

BuddyPath BuddyPath::roundedRect(BuddyRect rect, double radius) {
  BuddyPath path;
  path.addRoundedRect(rect, radius);
  return path;
}

BuddyPath BuddyPath::segment(BuddyPoint from, BuddyPoint to) {
  BuddyPath path;
  path.moveTo(from);
  path.lineTo(to);
  return path;
}

std::optional<BuddyRect> BuddyPath::bounds(const BuddyTransform& transform) const {
  double minX = std::numeric_limits<double>::infinity(), minY = minX;
  double maxX = -minX, maxY = -minX;
  bool any = false;
  for (const auto& element : elements_) {
    // Reads just the points a verb uses; the unused ones are zero and would pull the box towards
    // the origin.
    const int count = element.verb == Element::Verb::curve   ? 3
                      : element.verb == Element::Verb::close ? 0
                                                             : 1;
    for (int i = 0; i < count; ++i) {
      // Points are mapped before they are compared, so a rotated path gets a box around its turned
      // points.
      const BuddyPoint p = transform.apply(element.points[i]);
      minX = std::min(minX, p.x);
      minY = std::min(minY, p.y);
      maxX = std::max(maxX, p.x);
      maxY = std::max(maxY, p.y);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return BuddyRect{minX, minY, maxX - minX, maxY - minY};
}

}  // namespace nimbrel
