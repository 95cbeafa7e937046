/*
 * Decides from the settings, pairing, power and the latest snapshot whether there is a reason to
 * stay awake, and converts reasons to and from their text.
 */
#include "NimbrelCore/Health/KeepAwake.hpp"

namespace nimbrel::KeepAwake {

std::string_view text(Reason reason) {
  return reason == Reason::paired ? "paired" : "chatsRunning";
}

std::optional<Reason> reasonNamed(std::string_view text) {
  if (text == "chatsRunning") return Reason::chatsRunning;
  if (text == "paired") return Reason::paired;
  return std::nullopt;
}

std::optional<Reason> reason(const Config& config, bool paired, bool onAC,
                             const std::optional<Snapshot>& snapshot) {
  if (!paired) return std::nullopt;
  // Tested first, so paired wins when both reasons hold. On battery with keepAwakeOnlyOnAC set,
  // control falls through and a running chat can still give chatsRunning.
  if (config.keepAwakeWhenPaired && (onAC || !config.keepAwakeOnlyOnAC)) return Reason::paired;
  if (config.keepAwakeWhileChatsRun && snapshot && chatsRunning(*snapshot)) {
    return Reason::chatsRunning;
  }
  return std::nullopt;
}

bool chatsRunning(const Snapshot& snapshot) {
  if (!snapshot.prompts.empty()) return true;
  for (const auto& account : snapshot.accounts) {
    for (const auto& chat : account.sessions) {
      if (chat.activity == SessionStatus::Activity::working ||
          chat.activity == SessionStatus::Activity::waiting) {
        return true;
      }
      if (chat.work && chat.work->isActive()) return true;
    }
  }
  return false;
}

}  // namespace nimbrel::KeepAwake
