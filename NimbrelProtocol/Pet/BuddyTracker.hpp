#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"
#include "NimbrelProtocol/Pet/BuddyState.hpp"

namespace nimbrel {

struct Snapshot;

// The pet's memory between two snapshots: turns each snapshot into what the pet shows. A plain
// value owned by the one host that feeds it; it reads no clock of its own.
struct BuddyTracker {
  static constexpr double celebrationSeconds = 5;
  // A failure, usage-limit hit or API error counts for this long after the chat's last activity.
  static constexpr double recentSeconds = 1800;
  // Activity up to this long after the moment a chat was ignored keeps it ignored.
  static constexpr double ignoreGraceSeconds = 1;

  std::map<std::string, SessionStatus::Activity> last{};  // by chat id, at the previous update
  Date celebratingUntil = Date::distantPast();
  std::optional<BuddyChat> celebrated{};
  bool primed = false;

  // `snapshot` null: the host has none, so the pet sleeps and the tracker is left as it was.
  // `ignored`: the moment the user chose to ignore each chat, by chat id.
  BuddyState update(const Snapshot* snapshot, const std::map<std::string, Date>& ignored, Date now);

  static BuddyChat chat(const SessionStatus& session, const std::vector<PendingPrompt>& prompts,
                        Date now);
  static std::pair<BuddyChat::Kind, std::string> kind(const SessionStatus& session,
                                                      const std::vector<PendingPrompt>& prompts,
                                                      Date now);
  static bool isIgnored(const SessionStatus& session, const std::map<std::string, Date>& ignored);

  bool operator==(const BuddyTracker&) const = default;
};

}  // namespace nimbrel
