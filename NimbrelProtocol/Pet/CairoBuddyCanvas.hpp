#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NimbrelProtocol/Pet/BuddyCanvas.hpp"
#include "Platform/Expected.hpp"
#include "Platform/RasterImage.hpp"

namespace nimbrel {

// Converted colours, gradients and laid-out lines of text kept between frames, each map emptied
// just before an insert once it holds more than its limit. One lock guards all three; a missing
// entry is made outside it, so two threads may make the same one and the last insert stays.
class CairoBuddyCaches {
 public:
  static constexpr size_t colorLimit = 256;
  static constexpr size_t gradientLimit = 64;
  static constexpr size_t lineLimit = 64;

  struct Counts {
    size_t colors = 0;
    size_t gradients = 0;
    size_t lines = 0;
    bool operator==(const Counts&) const = default;
  };

  // The caches every Cairo canvas of the process uses unless given others.
  static CairoBuddyCaches& shared();

  raster::Rgba color(BuddyColor color);
  // Nothing for a list the raster layer cannot make a gradient of; that list is not kept.
  std::optional<raster::Gradient> gradient(const std::vector<BuddyColor>& colors);
  // Sans-serif, bold for the bold, heavy and black weights.
  std::shared_ptr<const raster::TextLine> line(std::string_view text, double size,
                                               BuddyFontWeight weight);
  Counts counts() const;

 private:
  mutable std::mutex lock_;
  std::map<BuddyColor, raster::Rgba> colors_;
  std::map<std::vector<BuddyColor>, raster::Gradient> gradients_;
  std::unordered_map<std::string, std::shared_ptr<const raster::TextLine>> lines_;
};

// The Cairo back end: draws into an RGBA image that can be read back or written as PNG.
class CairoBuddyCanvas : public BuddyCanvasTarget {
 public:
  static Expected<std::shared_ptr<CairoBuddyCanvas>> make(
      int width, int height, CairoBuddyCaches& caches = CairoBuddyCaches::shared());

  // A drawing whose transform is not invertible, or that holds a number that is not finite,
  // draws nothing.
  void paint(const BuddyPath& path, const BuddyInk& ink, const BuddyTransform& transform,
             double opacity) override;
  void outline(const BuddyPath& path, const BuddyInk& ink, const BuddyStrokeStyle& style,
               const BuddyTransform& transform, double opacity) override;
  // Centred on `at` by the line's width and by the midpoint of its ascent and descent.
  void drawText(std::string_view text, double size, BuddyFontWeight weight, BuddyColor color,
                BuddyPoint at, const BuddyTransform& transform, double opacity) override;

  // Where the baseline of a line starts so that the line is centred on `at`.
  static BuddyPoint textOrigin(const raster::TextLine& line, BuddyPoint at);

  int width() const;
  int height() const;
  raster::Rgba pixel(int x, int y) const;
  Expected<std::string> png() const;
  void clear();

 private:
  CairoBuddyCanvas(raster::Image image, CairoBuddyCaches& caches);

  mutable std::mutex mutex_;
  raster::Image image_;
  CairoBuddyCaches& caches_;
};

}  // namespace nimbrel
