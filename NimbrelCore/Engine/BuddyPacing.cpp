/*
 * Maps a mood to seconds per frame, longer while sleeping, and decides whether the pet moves.
 */
#include "NimbrelCore/Engine/BuddyPacing.hpp"

#include <cmath>

namespace nimbrel::BuddyPacing {

double petFrame(BuddyMood mood) {
  return mood == BuddyMood::sleeping ? 1.0 / 6 : 1.0 / 30;
}

double dockFrame(BuddyMood mood) {
  return mood == BuddyMood::sleeping ? 1.0 / 4 : 1.0 / 12;
}

double menuBarFrame(BuddyMood mood) {
  return mood == BuddyMood::sleeping ? 1.0 / 4 : 1.0 / 8;
}

bool petMoves(BuddyMood mood, bool walks, double offset) {
  // Either direction counts: -0.5 moves, 0.2 does not.
  return (mood == BuddyMood::busy && walks) || std::abs(offset) >= 0.3;
}

}  // namespace nimbrel::BuddyPacing
