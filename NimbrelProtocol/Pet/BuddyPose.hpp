#pragma once

#include <array>
#include <string_view>

#include "NimbrelProtocol/Pet/BuddyColor.hpp"
#include "NimbrelProtocol/Pet/BuddyMood.hpp"

namespace nimbrel {

// The pet's three looks.
enum class BuddyStyle { blobby, pixel, bot };

inline constexpr std::array<BuddyStyle, 3> allBuddyStyles{BuddyStyle::blobby, BuddyStyle::pixel,
                                                          BuddyStyle::bot};

// "blobby", "pixel", "bot": also the style's id.
std::string_view rawValue(BuddyStyle style);
// "Blobby", "Pixel", "Bolt".
std::string_view title(BuddyStyle style);

namespace BuddyPalette {
// The colour of a mood.
BuddyColor accent(BuddyMood mood);
}  // namespace BuddyPalette

// How the pet stands at one moment.
struct BuddyPose {
  enum class Eyes { open, wide, shut, happy, crossed };
  enum class Mouth { smile, open, flat, frown, grin };

  double offsetX = 0;  // sideways shift of the whole body
  double lift = 0;     // height above the resting line
  double squash = 0;   // bodies widen by (1 + squash) and flatten by (1 - squash)
  double tilt = 0;     // lean in degrees, clockwise
  double look = 0;     // sideways glance from -1 to 1
  Eyes eyes = Eyes::open;
  Mouth mouth = Mouth::smile;
  double leftArm = 0;   // degrees: 0 hangs down, 90 points out sideways, 180 points up
  double rightArm = 0;  // the same on the larger-x side
  double step = 0;      // walking phase from -1 to 1; spreads the feet

  // The pose of a mood at `t` seconds; `speed` sets the walking pace.
  static BuddyPose make(BuddyMood mood, double t, double speed = 1);

  bool operator==(const BuddyPose&) const = default;
};

}  // namespace nimbrel
