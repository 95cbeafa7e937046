/*
 * Derives a chat's terminal nature and its known actions from stored fields, keeping the actions
 * in their stored order.
 */
#include "NimbrelProtocol/Models/SessionInfo.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"

namespace nimbrel {

bool SessionInfo::isTerminalChat() const {
  // An unset flag counts as false, which leaves the profile id to decide.
  return isTerminal.value_or(false) || Profile::isTerminalId(profileId);
}

std::vector<ChatAction> SessionInfo::chatActions() const {
  std::vector<ChatAction> result;
  if (!actions) return result;
  for (const auto& raw : *actions) {
    if (auto action = json::fromRaw<ChatAction>(raw)) result.push_back(*action);
  }
  return result;
}

NIMBREL_JSON_DEFINE(SessionInfo)

}  // namespace nimbrel
