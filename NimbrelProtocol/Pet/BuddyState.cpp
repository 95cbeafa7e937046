/*
 * Joins two chat lists into a new one, leaving the state unchanged.
 */
#include "NimbrelProtocol/Pet/BuddyState.hpp"

namespace nimbrel {

std::vector<BuddyChat> BuddyState::needsAction() const {
  std::vector<BuddyChat> chats = needsYou;
  chats.insert(chats.end(), errors.begin(), errors.end());
  return chats;
}

}  // namespace nimbrel
