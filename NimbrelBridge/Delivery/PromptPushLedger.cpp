#include "NimbrelBridge/Delivery/PromptPushLedger.hpp"

namespace nimbrel::bridge {

PromptPushLedger::Update PromptPushLedger::update(const std::vector<PendingPrompt>& prompts,
                                                  Date now) {
  std::erase_if(seen, [&](const auto& entry) { return now - entry.second >= memory; });
  Update result;
  std::set<std::string> given;
  for (const auto& prompt : prompts) {
    given.insert(prompt.id);
    if (seen.emplace(prompt.id, now).second) result.push.push_back(prompt);
  }
  for (const auto& id : pending) {
    if (!given.contains(id)) result.cleared.push_back(id);  // a set walks in sorted order
  }
  pending = std::move(given);
  return result;
}

}  // namespace nimbrel::bridge
