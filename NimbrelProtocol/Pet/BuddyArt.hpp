#pragma once

#include <array>
#include <string_view>

#include "NimbrelProtocol/Pet/BuddyCanvas.hpp"
#include "NimbrelProtocol/Pet/BuddyMood.hpp"
#include "NimbrelProtocol/Pet/BuddyPose.hpp"

namespace nimbrel::BuddyArt {

// The blobby face's eyes and mouth.
inline constexpr BuddyColor ink = BuddyColor::srgb(0.13, 0.12, 0.2);

// Draws the pet into the largest centred square of `size`, in a 100 × 100 area: shadow, body,
// then the mood's marks. Leaves `canvas` transformed into that area (mirrored when facing left).
void render(BuddyCanvas& canvas, BuddySize size, BuddyStyle style, BuddyMood mood, double t,
            double speed = 1, bool facingLeft = false);

void shadow(const BuddyCanvas& canvas, const BuddyPose& pose);
// The mood's marks around the body: the "!" badge, a falling drop, confetti, dust, sleepy "z"s.
void extras(const BuddyCanvas& canvas, BuddyMood mood, double t);
void eyes(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyPoint left, BuddyPoint right,
          double size, BuddyColor color);
void mouth(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyPoint at, double width,
           BuddyColor color);
// `side` -1 for the arm on the smaller-x side, +1 for the other; `angle` in degrees.
void arm(const BuddyCanvas& canvas, BuddyPoint shoulder, double side, double angle, double length,
         BuddyColor color, double width);

// The three bodies, drawn in the 100 × 100 area on copies of `canvas`.
void blobby(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyMood mood);
void pixel(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyMood mood);
void bot(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyMood mood, double t);

// The pixel creature, top row first: "O" a filled 5-unit cell, "." an empty one.
inline constexpr std::array<std::string_view, 14> pixelBody{
    "................", "...O........O...", "...OO......OO...", "..OOOOOOOOOOOO..",
    ".OOOOOOOOOOOOOO.", ".OOOOOOOOOOOOOO.", ".OOOOOOOOOOOOOO.", ".OOOOOOOOOOOOOO.",
    ".OOOOOOOOOOOOOO.", ".OOOOOOOOOOOOOO.", "..OOOOOOOOOOOO..", "..OOOOOOOOOOOO..",
    "..OOO......OOO..", "................"};

// The cells of `pixelBody` as four paths, built once.
struct PixelCells {
  BuddyPath body;
  BuddyPath edge;
  BuddyPath leftFoot;
  BuddyPath rightFoot;

  static const PixelCells& shared();
};

}  // namespace nimbrel::BuddyArt
