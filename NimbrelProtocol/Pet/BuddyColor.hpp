/*
 * A plain colour value whose helpers are constexpr, so painters can build colour tables at compile
 * time; components are stored as given, without clamping.
 */
#pragma once

namespace nimbrel {

// An sRGB colour with opacity, each component from 0 to 1.
struct BuddyColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static constexpr BuddyColor srgb(double red, double green, double blue, double alpha = 1) {
    return {red, green, blue, alpha};
  }
  // Multiplies the present alpha instead of replacing it, so calls add up: 0.5 applied twice
  // leaves 0.25.
  constexpr BuddyColor opacity(double value) const { return {red, green, blue, alpha * value}; }

  // The named colours the painters use, as fixed sRGB values.
  static constexpr BuddyColor black() { return {0, 0, 0, 1}; }
  static constexpr BuddyColor white() { return {1, 1, 1, 1}; }
  static constexpr BuddyColor gray() { return {0.557, 0.557, 0.576, 1}; }
  static constexpr BuddyColor pink() { return {1.0, 0.176, 0.333, 1}; }
  static constexpr BuddyColor yellow() { return {1.0, 0.8, 0.0, 1}; }
  static constexpr BuddyColor cyan() { return {0.196, 0.678, 0.902, 1}; }
  static constexpr BuddyColor orange() { return {1.0, 0.584, 0.0, 1}; }
  static constexpr BuddyColor purple() { return {0.686, 0.322, 0.871, 1}; }
  static constexpr BuddyColor mint() { return {0.0, 0.78, 0.745, 1}; }

  // Orders by red, then green, blue and alpha; a NaN component makes two colours unordered.
  constexpr auto operator<=>(const BuddyColor&) const = default;
  constexpr bool operator==(const BuddyColor&) const = default;
};

}  // namespace nimbrel
