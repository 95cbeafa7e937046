/*
 * Picks the push category for a waiting prompt and looks up whether an event is wanted.
 */
#include "NimbrelProtocol/Api/Notify.hpp"

#include "NimbrelProtocol/Models/PendingPrompt.hpp"

namespace nimbrel {

std::string_view PushCategory::of(const PendingPrompt& p) {
  if (p.kind == PendingPrompt::Kind::question) {
    // For a question, an absent viewOnly counts as true; for the other kinds below, only an
    // explicit true does.
    if (p.viewOnly.value_or(true)) return promptOpen;
    if (p.toolName == "ExitPlanMode") return plan;
    if (p.singleChoice()) return choice;
    return promptOpen;
  }
  if (p.viewOnly == true) return promptOpen;
  if (p.toolName == "Bash") return p.canAllowAlways ? promptShellAlways : promptShell;
  return p.canAllowAlways ? promptAlways : prompt;
}

bool wants(const std::map<std::string, bool>& choices, NotifyEvent event) {
  const auto found = choices.find(std::string(json::rawValue(event)));
  return found == choices.end() || found->second;
}

}  // namespace nimbrel
