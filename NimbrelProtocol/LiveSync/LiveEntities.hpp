#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveAccount.hpp"
#include "NimbrelProtocol/LiveSync/LiveMeta.hpp"
#include "NimbrelProtocol/LiveSync/LiveRef.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {

struct LiveOp;

// The live channel's replicated state: a snapshot cut into entities, one map per kind keyed
// by entity id, plus the meta entity. Display order lives in the meta's order lists and in
// each account's chat list; the maps have none (they iterate by id).
struct LiveEntities {
  std::map<std::string, LiveAccount> accounts;
  std::map<std::string, SessionStatus> chats;
  std::map<std::string, PendingPrompt> prompts;
  std::map<std::string, QueuedReply> replies;
  std::map<std::string, ChatDraft> drafts;  // by chat id
  std::map<std::string, Job> jobs;
  LiveMeta meta;

  // The store of a snapshot and the jobs kept for recent commands. The later of two accounts
  // with one id wins at the earlier one's place; the first of two chats, prompts or replies
  // with one id wins; the later of two jobs wins.
  static LiveEntities from(const Snapshot& snapshot, const std::vector<Job>& jobs);
  static LiveEntities from(Snapshot&& snapshot, const std::vector<Job>& jobs);

  // Back to a snapshot: accounts, prompts and replies in their order lists' order. Jobs, and
  // chats that no account lists, are left out.
  Snapshot snapshot() const;

  // The entities named by `order` (first mention, skipping ids without an entry), then the
  // rest sorted by id.
  template <class T>
  static std::vector<T> ordered(const std::map<std::string, T>& entities,
                                const std::vector<std::string>& order);

  // The meta reference and one reference for every entity held.
  LiveRefSet refs() const;

  // The job recorded for a command id, if any.
  std::optional<Job> job(const std::string& commandId) const;

  // Applies one op in place; false only for a chat patch whose chat is not held.
  bool apply(const LiveOp& op);

  // The ops that turn this store into `target`, grouped by kind, each kind by ascending id.
  std::vector<LiveOp> diff(const LiveEntities& target, bool patch) const;

  bool operator==(const LiveEntities&) const = default;
};
NIMBREL_JSON(LiveEntities)

template <class T>
std::vector<T> LiveEntities::ordered(const std::map<std::string, T>& entities,
                                     const std::vector<std::string>& order) {
  std::vector<T> result;
  result.reserve(entities.size());
  std::unordered_set<std::string> met;
  met.reserve(order.size());
  for (const auto& id : order) {
    if (!met.insert(id).second) continue;
    const auto found = entities.find(id);
    if (found != entities.end()) result.push_back(found->second);
  }
  if (result.size() < entities.size()) {
    for (const auto& [id, entity] : entities) {
      if (!met.count(id)) result.push_back(entity);
    }
  }
  return result;
}

}  // namespace nimbrel
