#pragma once

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Pet/BuddyColor.hpp"
#include "NimbrelProtocol/Pet/BuddyGeometry.hpp"
#include "NimbrelProtocol/Pet/BuddyPath.hpp"

namespace nimbrel {

// An axial gradient through colours spread evenly from `start` to `end`; past either end the
// end colour continues.
struct BuddyGradient {
  std::vector<BuddyColor> colors;
  BuddyPoint start;
  BuddyPoint end;
  bool operator==(const BuddyGradient&) const = default;
};

// What a shape is painted with.
struct BuddyInk {
  std::variant<BuddyColor, BuddyGradient> value;

  static BuddyInk color(BuddyColor color) { return {color}; }
  static BuddyInk gradient(std::vector<BuddyColor> colors, BuddyPoint start, BuddyPoint end) {
    return {BuddyGradient{std::move(colors), start, end}};
  }
  struct Stop {
    BuddyColor color;
    double location = 0;
  };
  // Keeps the stops' colours in order; their locations are dropped.
  static BuddyInk linearGradient(const std::vector<Stop>& stops, BuddyPoint start, BuddyPoint end);

  bool operator==(const BuddyInk&) const = default;
};

enum class BuddyLineCap { butt, round, square };
enum class BuddyLineJoin { miter, round, bevel };

struct BuddyStrokeStyle {
  double lineWidth = 1;
  BuddyLineCap lineCap = BuddyLineCap::butt;
  BuddyLineJoin lineJoin = BuddyLineJoin::miter;
  double miterLimit = 10;
  std::vector<double> dash{};
  double dashPhase = 0;
  bool operator==(const BuddyStrokeStyle&) const = default;
};

enum class BuddyFontWeight {
  ultraLight,
  thin,
  light,
  regular,
  medium,
  semibold,
  bold,
  heavy,
  black
};

std::string_view printed(BuddyFontWeight weight);

// Where a canvas's drawings land. Every call carries the drawing canvas's transform and
// opacity, so the target itself keeps no drawing state between calls.
class BuddyCanvasTarget {
 public:
  virtual ~BuddyCanvasTarget() = default;
  // Fills with the non-zero winding rule, antialiased.
  virtual void paint(const BuddyPath& path, const BuddyInk& ink, const BuddyTransform& transform,
                     double opacity) = 0;
  virtual void outline(const BuddyPath& path, const BuddyInk& ink, const BuddyStrokeStyle& style,
                       const BuddyTransform& transform, double opacity) = 0;
  // One line of text centred on `at`.
  virtual void drawText(std::string_view text, double size, BuddyFontWeight weight,
                        BuddyColor color, BuddyPoint at, const BuddyTransform& transform,
                        double opacity) = 0;
};

// The pet's painters draw through this value. A copy has its own transform and opacity and
// draws on the same target, so painters take a copy, change it, draw and drop it instead of
// saving and restoring.
class BuddyCanvas {
 public:
  explicit BuddyCanvas(std::shared_ptr<BuddyCanvasTarget> target) : target_(std::move(target)) {}

  // Applied to everything drawn afterwards through this value.
  double opacity() const { return opacity_; }
  void setOpacity(double opacity) { opacity_ = opacity; }
  const BuddyTransform& transform() const { return transform_; }

  void translateBy(double x, double y) { transform_ = transform_.translated(x, y); }
  void scaleBy(double x, double y) { transform_ = transform_.scaled(x, y); }
  void rotate(double radians) { transform_ = transform_.rotated(radians); }

  void paint(const BuddyPath& path, const BuddyInk& ink) const {
    target_->paint(path, ink, transform_, opacity_);
  }
  void outline(const BuddyPath& path, const BuddyInk& ink, const BuddyStrokeStyle& style) const {
    target_->outline(path, ink, style, transform_, opacity_);
  }
  // Butt caps, miter joins, miter limit 10, no dash.
  void outline(const BuddyPath& path, const BuddyInk& ink, double lineWidth) const {
    outline(path, ink, BuddyStrokeStyle{lineWidth});
  }
  void drawText(std::string_view text, double size, BuddyFontWeight weight, BuddyColor color,
                BuddyPoint at) const {
    target_->drawText(text, size, weight, color, at, transform_, opacity_);
  }

 private:
  std::shared_ptr<BuddyCanvasTarget> target_;
  BuddyTransform transform_{};
  double opacity_ = 1;
};

}  // namespace nimbrel
