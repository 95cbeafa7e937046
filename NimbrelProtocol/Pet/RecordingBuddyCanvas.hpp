#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Pet/BuddyCanvas.hpp"

namespace nimbrel {

// A canvas target that draws nothing and logs every call with its transform, opacity and ink;
// the pet's painters are checked against it.
class RecordingBuddyCanvas : public BuddyCanvasTarget {
 public:
  struct Call {
    enum class Kind { paint, outline, text };
    Kind kind = Kind::paint;
    BuddyPath path{};
    BuddyInk ink{};
    std::optional<BuddyStrokeStyle> style{};
    std::string text{};
    double size = 0;
    BuddyFontWeight weight = BuddyFontWeight::regular;
    BuddyPoint at{};
    BuddyTransform transform{};
    double opacity = 1;

    // The path's box where it lands through the call's transform.
    std::optional<BuddyRect> bounds() const { return path.bounds(transform); }
  };

  void paint(const BuddyPath& path, const BuddyInk& ink, const BuddyTransform& transform,
             double opacity) override;
  void outline(const BuddyPath& path, const BuddyInk& ink, const BuddyStrokeStyle& style,
               const BuddyTransform& transform, double opacity) override;
  void drawText(std::string_view text, double size, BuddyFontWeight weight, BuddyColor color,
                BuddyPoint at, const BuddyTransform& transform, double opacity) override;

  std::vector<Call> calls() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace nimbrel
