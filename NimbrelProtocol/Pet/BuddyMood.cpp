/*
 * Two switches turn a mood into fixed text; the views point at string literals, so they stay valid
 * for the whole run.
 */
#include "NimbrelProtocol/Pet/BuddyMood.hpp"

namespace nimbrel {

std::string_view rawValue(BuddyMood mood) {
  switch (mood) {
    case BuddyMood::needsYou:
      return "needsYou";
    case BuddyMood::error:
      return "error";
    case BuddyMood::celebrating:
      return "celebrating";
    case BuddyMood::busy:
      return "busy";
    case BuddyMood::sleeping:
      return "sleeping";
  }
  // Outside the enumerators the calmest mood stands in, and `title` falls back the same way.
  return "sleeping";
}

std::string_view title(BuddyMood mood) {
  switch (mood) {
    case BuddyMood::needsYou:
      return "Needs you";
    case BuddyMood::error:
      return "Something broke";
    case BuddyMood::celebrating:
      return "Just finished";
    case BuddyMood::busy:
      return "Working";
    case BuddyMood::sleeping:
      return "Sleeping";
  }
  return "Sleeping";
}

}  // namespace nimbrel
