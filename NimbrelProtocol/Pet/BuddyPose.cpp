/*
 * Turns a mood and a time into the pose the painters draw, and gives styles and moods their fixed
 * names and colours. `make` is a pure function of its arguments, so frames can be computed in any
 * order.
 */
#include "NimbrelProtocol/Pet/BuddyPose.hpp"

#include <cmath>

namespace nimbrel {

std::string_view rawValue(BuddyStyle style) {
  switch (style) {
    case BuddyStyle::blobby:
      return "blobby";
    case BuddyStyle::pixel:
      return "pixel";
    case BuddyStyle::bot:
      return "bot";
  }
  return "blobby";
}

std::string_view title(BuddyStyle style) {
  switch (style) {
    case BuddyStyle::blobby:
      return "Blobby";
    case BuddyStyle::pixel:
      return "Pixel";
    case BuddyStyle::bot:
      return "Bolt";
  }
  return "Blobby";
}

BuddyColor BuddyPalette::accent(BuddyMood mood) {
  switch (mood) {
    case BuddyMood::needsYou:
      return BuddyColor::srgb(1.0, 0.62, 0.1);
    case BuddyMood::error:
      return BuddyColor::srgb(0.93, 0.26, 0.3);
    case BuddyMood::celebrating:
      return BuddyColor::srgb(0.62, 0.4, 0.95);
    case BuddyMood::busy:
      return BuddyColor::srgb(0.2, 0.78, 0.62);
    case BuddyMood::sleeping:
      return BuddyColor::srgb(0.45, 0.6, 0.95);
  }
  return BuddyColor::srgb(0.45, 0.6, 0.95);
}

// Starts from the default pose and lets each mood set what differs; fields a case leaves out keep
// their resting values.
BuddyPose BuddyPose::make(BuddyMood mood, double t, double speed) {
  using std::abs, std::cos, std::sin;
  BuddyPose pose;
  switch (mood) {
    case BuddyMood::needsYou:
      // The absolute sine gives two hops per period, and the cosine at double rate keeps the
      // squash in time with them: 0.08 wider on the ground, 0.08 narrower at the top.
      pose.lift = 16 * abs(sin(5 * t));
      pose.squash = 0.08 * cos(10 * t);
      pose.tilt = 4 * sin(5 * t);
      pose.eyes = Eyes::wide;
      pose.mouth = Mouth::open;
      pose.leftArm = 25;
      // Waves between 122 and 178 degrees, close to straight up.
      pose.rightArm = 150 + 28 * sin(14 * t);
      break;
    case BuddyMood::error:
      pose.offsetX = 1.6 * sin(38 * t);
      pose.squash = -0.04;
      pose.eyes = Eyes::crossed;
      pose.mouth = Mouth::frown;
      pose.leftArm = 5;
      pose.rightArm = 5;
      break;
    case BuddyMood::celebrating:
      pose.lift = 20 * abs(sin(6 * t));
      pose.squash = 0.1 * cos(12 * t);
      pose.tilt = 6 * sin(6 * t);
      pose.eyes = Eyes::happy;
      pose.mouth = Mouth::grin;
      pose.leftArm = 140 + 15 * sin(12 * t);
      pose.rightArm = 140 - 15 * sin(12 * t);
      break;
    case BuddyMood::busy: {
      // Lift, squash, tilt, arms and step share this phase, so they stay in time at any speed.
      // Because `speed` multiplies the whole of `t`, changing it midway makes the phase jump.
      const double phase = 7 * t * speed;
      pose.lift = 7 * abs(sin(phase));
      pose.squash = 0.05 * cos(2 * phase);
      pose.tilt = 3 * sin(phase);
      pose.look = sin(1.3 * t);
      // Blinks for 0.12 seconds in every 3.4, whatever the speed: at t = 3.45 the remainder is
      // 0.05 and the eyes are shut.
      pose.eyes = std::fmod(t, 3.4) < 0.12 ? Eyes::shut : Eyes::open;
      pose.mouth = Mouth::smile;
      // The arms swing in opposition from 0 to 70 degrees, adding up to 70.
      pose.leftArm = 35 + 35 * sin(phase);
      pose.rightArm = 35 - 35 * sin(phase);
      pose.step = sin(phase);
      break;
    }
    case BuddyMood::sleeping:
      pose.squash = 0.04 * sin(1.6 * t);
      pose.tilt = 2 * sin(0.8 * t);
      pose.eyes = Eyes::shut;
      pose.mouth = Mouth::flat;
      pose.leftArm = 8;
      pose.rightArm = 8;
      break;
  }
  return pose;
}

}  // namespace nimbrel
