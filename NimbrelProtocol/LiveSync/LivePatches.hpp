#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveMeta.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"

namespace nimbrel {

// The live fields of a chat that changed. `unset` names fields to clear ("work" is the only
// one that means anything); it travels beside the JSON object, not inside it.
struct ChatPatch {
  std::optional<SessionStatus::Activity> activity;
  std::optional<TranscriptTail> tail;
  std::optional<LiveWork> work;
  std::optional<double> tokens5h;
  std::optional<double> tokens7d;
  std::optional<std::vector<TaskItem>> tasks;
  std::optional<Date> lastActivityAt;  // the chat's info.lastActivityAt
  std::vector<std::string> unset;

  // The patch that turns `before` into `after`; nothing when they do not differ in a
  // patchable field, or differ in a field a patch cannot carry.
  static std::optional<ChatPatch> between(const SessionStatus& before, const SessionStatus& after);
  void apply(SessionStatus& chat) const;
  bool isEmpty() const { return *this == ChatPatch{}; }

  template <class V>
  void fields(V& v) {
    v("activity", activity);
    v("tail", tail);
    v("work", work);
    v("tokens5h", tokens5h);
    v("tokens7d", tokens7d);
    v("tasks", tasks);
    v("lastActivityAt", lastActivityAt);
  }
  bool operator==(const ChatPatch&) const = default;
};
NIMBREL_JSON(ChatPatch)

// The fields of the meta entity that changed; "systemLevel" and "newChat" in `unset` clear
// those two optional fields.
struct MetaPatch {
  std::optional<Date> at;
  std::optional<std::vector<RetryItem>> queue;
  std::optional<bool> engineOwner;
  std::optional<bool> scanning;
  std::optional<std::vector<PendingMove>> moves;
  std::optional<std::vector<ChatLocation>> locations;
  std::optional<std::vector<Profile>> profiles;
  std::optional<HealthLevel> systemLevel;
  std::optional<std::vector<HiddenAccount>> hiddenAccounts;
  std::optional<std::vector<ScheduledContinue>> scheduled;
  std::optional<NewChatSupport> newChat;
  std::optional<std::vector<std::string>> acctOrder;
  std::optional<std::vector<std::string>> promptOrder;
  std::optional<std::vector<std::string>> replyOrder;
  std::vector<std::string> unset;

  // The patch from `before` to `after`; `at` is compared and carried only with `includeAt`.
  static std::optional<MetaPatch> between(const LiveMeta& before, const LiveMeta& after,
                                          bool includeAt);
  void apply(LiveMeta& meta) const;
  bool isEmpty() const { return *this == MetaPatch{}; }

  template <class V>
  void fields(V& v) {
    v("at", at);
    v("queue", queue);
    v("engineOwner", engineOwner);
    v("scanning", scanning);
    v("moves", moves);
    v("locations", locations);
    v("profiles", profiles);
    v("systemLevel", systemLevel);
    v("hiddenAccounts", hiddenAccounts);
    v("scheduled", scheduled);
    v("newChat", newChat);
    v("acctOrder", acctOrder);
    v("promptOrder", promptOrder);
    v("replyOrder", replyOrder);
  }
  bool operator==(const MetaPatch&) const = default;
};
NIMBREL_JSON(MetaPatch)

}  // namespace nimbrel
