#pragma once

#include <array>
#include <string_view>

namespace nimbrel {

// The pet's mood: one word for the state of every chat.
enum class BuddyMood { needsYou, error, celebrating, busy, sleeping };

inline constexpr std::array<BuddyMood, 5> allBuddyMoods{BuddyMood::needsYou, BuddyMood::error,
                                                        BuddyMood::celebrating, BuddyMood::busy,
                                                        BuddyMood::sleeping};

// The case name, e.g. "needsYou".
std::string_view rawValue(BuddyMood mood);
// What the user reads, e.g. "Needs you".
std::string_view title(BuddyMood mood);

}  // namespace nimbrel
