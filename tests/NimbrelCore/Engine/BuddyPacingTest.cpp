/*
 * Checks the frame values BuddyPacing gives for each mood in three places, and when the pet moves.
 */
#include "NimbrelCore/Engine/BuddyPacing.hpp"

#include <gtest/gtest.h>

namespace nimbrel::buddy_pacing_test {
namespace {

TEST(BuddyPacing, FramesPerMoodAndPlace) {
  for (BuddyMood mood : allBuddyMoods) {
    const bool asleep = mood == BuddyMood::sleeping;
    // Sleeping is the one mood with values of its own, and they are larger than those of the other
    // moods in all three places.
    EXPECT_DOUBLE_EQ(BuddyPacing::petFrame(mood), asleep ? 1.0 / 6 : 1.0 / 30) << rawValue(mood);
    EXPECT_DOUBLE_EQ(BuddyPacing::dockFrame(mood), asleep ? 1.0 / 4 : 1.0 / 12) << rawValue(mood);
    EXPECT_DOUBLE_EQ(BuddyPacing::menuBarFrame(mood), asleep ? 1.0 / 4 : 1.0 / 8) << rawValue(mood);
  }
}

// The walks flag counts for a busy pet but not for a sleeping one or one that needsYou. Apart from
// that the size of the offset decides, whatever its sign, from 0.3 on: -0.3 moves, -0.2999 does
// not.
TEST(BuddyPacing, PetMoves) {
  struct Case {
    BuddyMood mood;
    bool walks;
    double offset;
    bool moves;
  } cases[] = {
      {BuddyMood::busy, true, 0, true},         {BuddyMood::busy, false, 0, false},
      {BuddyMood::busy, false, -0.3, true},     {BuddyMood::sleeping, true, 0.29, false},
      {BuddyMood::sleeping, false, 0.3, true},  {BuddyMood::needsYou, true, -0.2999, false},
      {BuddyMood::celebrating, false, 5, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuddyPacing::petMoves(c.mood, c.walks, c.offset), c.moves)
        << rawValue(c.mood) << " walks " << c.walks << " offset " << c.offset;
  }
}

}  // namespace
}  // namespace nimbrel::buddy_pacing_test
