#include "NimbrelProtocol/Pet/RecordingBuddyCanvas.hpp"

namespace nimbrel {

void RecordingBuddyCanvas::paint(const BuddyPath& path, const BuddyInk& ink,
                                 const BuddyTransform& transform, double opacity) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Call::Kind::paint,
                    path,
                    ink,
                    std::nullopt,
                    {},
                    0,
                    BuddyFontWeight::regular,
                    {},
                    transform,
                    opacity});
}

void RecordingBuddyCanvas::outline(const BuddyPath& path, const BuddyInk& ink,
                                   const BuddyStrokeStyle& style, const BuddyTransform& transform,
                                   double opacity) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Call::Kind::outline,
                    path,
                    ink,
                    style,
                    {},
                    0,
                    BuddyFontWeight::regular,
                    {},
                    transform,
                    opacity});
}

void RecordingBuddyCanvas::drawText(std::string_view text, double size, BuddyFontWeight weight,
                                    BuddyColor color, BuddyPoint at,
                                    const BuddyTransform& transform, double opacity) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Call::Kind::text,
                    {},
                    BuddyInk::color(color),
                    std::nullopt,
                    std::string(text),
                    size,
                    weight,
                    at,
                    transform,
                    opacity});
}

std::vector<RecordingBuddyCanvas::Call> RecordingBuddyCanvas::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingBuddyCanvas::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace nimbrel
