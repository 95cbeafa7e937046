#pragma once

#include <optional>
#include <vector>

#include "NimbrelProtocol/Pet/BuddyGeometry.hpp"

namespace nimbrel {

// A vector path made of moves, lines, cubic curves and closes; quadratic curves, rectangles,
// ellipses and rounded rectangles are added as those.
class BuddyPath {
 public:
  struct Element {
    enum class Verb { move, line, curve, close };
    Verb verb = Verb::move;
    // move and line: the end point; curve: two control points, then the end point.
    BuddyPoint points[3]{};
    bool operator==(const Element&) const = default;
  };

  void moveTo(BuddyPoint p);
  void lineTo(BuddyPoint p);
  void quadCurveTo(BuddyPoint end, BuddyPoint control);
  void curveTo(BuddyPoint end, BuddyPoint control1, BuddyPoint control2);
  void closeSubpath();
  void addRect(BuddyRect rect);
  void addEllipse(BuddyRect box);
  // Corners are circular arcs, their radius at most half the shorter side.
  void addRoundedRect(BuddyRect rect, double radius);

  static BuddyPath rect(BuddyRect rect);
  static BuddyPath ellipse(BuddyRect box);
  static BuddyPath roundedRect(BuddyRect rect, double radius);
  static BuddyPath segment(BuddyPoint from, BuddyPoint to);

  const std::vector<Element>& elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }
  // The box around every point (end and control points) mapped through `transform`; for the
  // shapes the painters use this is their exact box. Nothing for an empty path.
  std::optional<BuddyRect> bounds(const BuddyTransform& transform = {}) const;

  bool operator==(const BuddyPath&) const = default;

 private:
  void arcCorner(BuddyPoint end, BuddyPoint corner);
  std::vector<Element> elements_;
  BuddyPoint current_{};
  BuddyPoint start_{};
};

}  // namespace nimbrel
