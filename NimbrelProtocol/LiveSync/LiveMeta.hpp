#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {

// The single entity that holds everything of a snapshot that belongs to no account, chat,
// prompt, reply or draft, plus the order of accounts, prompts and replies. Every key may be
// missing when read; an unreadable level, hidden list, schedule or new-chat value reads as
// absent or empty, any other unreadable value fails the read.
struct LiveMeta {
  Date at{0};
  std::vector<RetryItem> queue;
  bool engineOwner = false;
  bool scanning = false;
  std::vector<PendingMove> moves;
  std::vector<ChatLocation> locations;
  std::vector<Profile> profiles;
  std::optional<HealthLevel> systemLevel;
  std::vector<HiddenAccount> hiddenAccounts;
  std::vector<ScheduledContinue> scheduled;
  std::optional<NewChatSupport> newChat;
  std::vector<std::string> acctOrder;
  std::vector<std::string> promptOrder;
  std::vector<std::string> replyOrder;

  template <class V>
  void fields(V& v) {
    v("at", at, json::defaulted);
    v("queue", queue, json::defaulted);
    v("engineOwner", engineOwner, json::defaulted);
    v("scanning", scanning, json::defaulted);
    v("moves", moves, json::defaulted);
    v("locations", locations, json::defaulted);
    v("profiles", profiles, json::defaulted);
    v("systemLevel", systemLevel, json::lenient);
    v("hiddenAccounts", hiddenAccounts, json::defaulted, json::lenient);
    v("scheduled", scheduled, json::defaulted, json::lenient);
    v("newChat", newChat, json::lenient);
    v("acctOrder", acctOrder, json::defaulted);
    v("promptOrder", promptOrder, json::defaulted);
    v("replyOrder", replyOrder, json::defaulted);
  }
  bool operator==(const LiveMeta&) const = default;
};
NIMBREL_JSON(LiveMeta)

}  // namespace nimbrel
