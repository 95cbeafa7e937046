/*
 * Compares the poses that BuddyPose::make computes from a mood, a time and a speed with values
 * worked out for chosen moments. Further tests cover the busy mood at speed zero, and the names
 * and accent colours of styles and moods.
 */
#include "NimbrelProtocol/Pet/BuddyPose.hpp"

#include <gtest/gtest.h>

#include <numbers>

namespace nimbrel::buddy_pose_test {
namespace {

using Eyes = BuddyPose::Eyes;
using Mouth = BuddyPose::Mouth;

TEST(BuddyPose, FormulasAtChosenMoments) {
  const double pi = std::numbers::pi;
  // Expected poses are filled by position, in the order in which the loop below compares the
  // fields. The times keep the sums simple: at pi / 10 the squash is 0.08 * cos(pi) = -0.08, a
  // stretch, and the right arm is at 150 + 28 * sin(1.4 * pi), about 123.4.
  struct Case {
    const char* name;
    BuddyPose pose;
    BuddyPose expected;
  } cases[] = {
      {"needsYou at 0",
       BuddyPose::make(BuddyMood::needsYou, 0),
       {0, 0, 0.08, 0, 0, Eyes::wide, Mouth::open, 25, 150, 0}},
      {"needsYou at pi/10: top of the hop",
       BuddyPose::make(BuddyMood::needsYou, pi / 10),
       {0, 16, 0.08 * std::cos(pi), 4, 0, Eyes::wide, Mouth::open, 25,
        150 + 28 * std::sin(1.4 * pi), 0}},
      {"error trembles",
       BuddyPose::make(BuddyMood::error, pi / 76),
       {1.6, 0, -0.04, 0, 0, Eyes::crossed, Mouth::frown, 5, 5, 0}},
      {"celebrating at pi/12",
       BuddyPose::make(BuddyMood::celebrating, pi / 12),
       {0, 20, 0.1 * std::cos(pi), 6, 0, Eyes::happy, Mouth::grin, 140, 140, 0}},
      {"busy mid-step",
       BuddyPose::make(BuddyMood::busy, pi / 14, 1),
       {0, 7, -0.05, 3, std::sin(1.3 * pi / 14), Eyes::open, Mouth::smile, 70, 0, 1}},
      {"sleeping",
       BuddyPose::make(BuddyMood::sleeping, pi / 1.6),
       {0, 0, 0, 2 * std::sin(0.8 * pi / 1.6), 0, Eyes::shut, Mouth::flat, 8, 8, 0}},
  };
  for (const auto& c : cases) {
    const BuddyPose& p = c.pose;
    const BuddyPose& e = c.expected;
    EXPECT_NEAR(p.offsetX, e.offsetX, 1e-9) << c.name;
    EXPECT_NEAR(p.lift, e.lift, 1e-9) << c.name;
    EXPECT_NEAR(p.squash, e.squash, 1e-9) << c.name;
    EXPECT_NEAR(p.tilt, e.tilt, 1e-9) << c.name;
    EXPECT_NEAR(p.look, e.look, 1e-9) << c.name;
    EXPECT_EQ(p.eyes, e.eyes) << c.name;
    EXPECT_EQ(p.mouth, e.mouth) << c.name;
    EXPECT_NEAR(p.leftArm, e.leftArm, 1e-9) << c.name;
    EXPECT_NEAR(p.rightArm, e.rightArm, 1e-9) << c.name;
    EXPECT_NEAR(p.step, e.step, 1e-9) << c.name;
  }
}

TEST(BuddyPose, BusyAtSpeedZeroStandsStillButBlinks) {
  // The shut samples lie 3.4 s apart: 3.45 and 6.85 are each 0.05 s into a new round, while 3.55
  // is 0.15 s in and finds the eyes open again.
  struct Case {
    double t;
    Eyes eyes;
  } cases[] = {{0.05, Eyes::shut}, {0.12, Eyes::open}, {1.0, Eyes::open},
               {3.45, Eyes::shut}, {3.55, Eyes::open}, {6.85, Eyes::shut}};
  for (const auto& c : cases) {
    // Speed 0 freezes the walk, but blinking and glancing still follow the unscaled time.
    const BuddyPose pose = BuddyPose::make(BuddyMood::busy, c.t, 0);
    EXPECT_EQ(pose.eyes, c.eyes) << c.t;
    // Both arms rest at 35, halfway between the 0 and 70 they reach in mid-step.
    EXPECT_EQ(pose.leftArm, 35) << c.t;
    EXPECT_EQ(pose.rightArm, 35) << c.t;
    EXPECT_EQ(pose.lift, 0) << c.t;
    EXPECT_EQ(pose.tilt, 0) << c.t;
    EXPECT_EQ(pose.step, 0) << c.t;
    // Standing still does not mean a squash of 0: the walk is frozen at its start, where the
    // squash is at 0.05.
    EXPECT_DOUBLE_EQ(pose.squash, 0.05) << c.t;
    EXPECT_DOUBLE_EQ(pose.look, std::sin(1.3 * c.t)) << c.t;  // still glances
  }
}

TEST(BuddyPose, NamesAndColours) {
  // A title is separate from the raw name, so neither can be derived from the other.
  EXPECT_EQ(title(BuddyStyle::bot), "Bolt");
  EXPECT_EQ(rawValue(BuddyStyle::bot), "bot");
  EXPECT_EQ(title(BuddyMood::error), "Something broke");
  EXPECT_EQ(rawValue(BuddyMood::needsYou), "needsYou");
  EXPECT_EQ(BuddyPalette::accent(BuddyMood::celebrating), BuddyColor::srgb(0.62, 0.4, 0.95));
}

}  // namespace
}  // namespace nimbrel::buddy_pose_test
