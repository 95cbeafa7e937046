#pragma once

#include "NimbrelProtocol/Pet/BuddyMood.hpp"

namespace nimbrel::BuddyPacing {

// Seconds between two frames of the pet for a mood, where the host shows it.
double petFrame(BuddyMood mood);
double dockFrame(BuddyMood mood);
double menuBarFrame(BuddyMood mood);

// Whether the pet is in motion: walking while busy, or while the host's offset is still large.
bool petMoves(BuddyMood mood, bool walks, double offset);

}  // namespace nimbrel::BuddyPacing
