/*
 * Answers lookups over a snapshot by scanning its lists in order. Results are copies, so changing
 * them leaves the snapshot as it was.
 */
#include "NimbrelProtocol/Models/Snapshot.hpp"

#include <algorithm>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/ProfileOrder.hpp"

namespace nimbrel {

std::vector<SessionStatus> Snapshot::sessions() const {
  std::vector<SessionStatus> all;
  for (const auto& account : accounts) {
    all.insert(all.end(), account.sessions.begin(), account.sessions.end());
  }
  // The comparison is strict, as the sort requires, and larger keys come first. Being stable, it
  // leaves chats with equal keys in the order the loop above gathered them.
  std::stable_sort(all.begin(), all.end(), [](const SessionStatus& a, const SessionStatus& b) {
    return ProfileOrder::sortKey(a.info.lastActivityAt) >
           ProfileOrder::sortKey(b.info.lastActivityAt);
  });
  return all;
}

std::optional<AccountStatus> Snapshot::account(std::string_view profileId) const {
  for (const auto& candidate : accounts) {
    const auto& members = candidate.memberProfileIds;
    if (std::find(members.begin(), members.end(), profileId) != members.end()) return candidate;
  }
  return std::nullopt;
}

std::vector<QueuedReply> Snapshot::repliesForChat(std::string_view chatId) const {
  std::vector<QueuedReply> found;
  for (const auto& reply : replies) {
    // Collects every match in list order, whereas the scheduled lookup below stops at its first.
    if (reply.chatId == chatId) found.push_back(reply);
  }
  return found;
}

std::optional<ScheduledContinue> Snapshot::scheduledForChat(std::string_view chatId) const {
  for (const auto& entry : scheduled) {
    if (entry.chatId == chatId) return entry;
  }
  return std::nullopt;
}

NIMBREL_JSON_DEFINE(HiddenAccount)
NIMBREL_JSON_DEFINE(Snapshot)

}  // namespace nimbrel
