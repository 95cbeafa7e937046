#pragma once

#include <cmath>

namespace nimbrel {

// Points, sizes and rectangles in the pet's y-down space: larger y is lower on screen.
struct BuddyPoint {
  double x = 0;
  double y = 0;
  bool operator==(const BuddyPoint&) const = default;
};

struct BuddySize {
  double width = 0;
  double height = 0;
  bool operator==(const BuddySize&) const = default;
};

struct BuddyRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  // The same rectangle with a width and height that are not negative.
  BuddyRect standardized() const {
    return {width < 0 ? x + width : x, height < 0 ? y + height : y, std::abs(width),
            std::abs(height)};
  }
  BuddyRect insetBy(double dx, double dy) const {
    return {x + dx, y + dy, width - 2 * dx, height - 2 * dy};
  }
  bool operator==(const BuddyRect&) const = default;
};

// An affine transform: x' = a·x + c·y + tx, y' = b·x + d·y + ty. Each step added by
// `translated`, `scaled` or `rotated` applies in the current user space, before the rest.
struct BuddyTransform {
  double a = 1;
  double b = 0;
  double c = 0;
  double d = 1;
  double tx = 0;
  double ty = 0;

  BuddyPoint apply(BuddyPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  BuddyTransform translated(double x, double y) const {
    return {a, b, c, d, a * x + c * y + tx, b * x + d * y + ty};
  }
  BuddyTransform scaled(double sx, double sy) const {
    return {a * sx, b * sx, c * sy, d * sy, tx, ty};
  }
  BuddyTransform rotated(double radians) const {
    const double cosine = std::cos(radians);
    const double sine = std::sin(radians);
    return {a * cosine + c * sine,
            b * cosine + d * sine,
            c * cosine - a * sine,
            d * cosine - b * sine,
            tx,
            ty};
  }
  // Finite, with a determinant that is finite and not zero.
  bool invertible() const {
    const double determinant = a * d - b * c;
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) &&
           std::isfinite(tx) && std::isfinite(ty) && std::isfinite(determinant) && determinant != 0;
  }
  bool operator==(const BuddyTransform&) const = default;
};

}  // namespace nimbrel
