#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/ChatLocation.hpp"
#include "NimbrelProtocol/Models/Drafts.hpp"
#include "NimbrelProtocol/Models/HealthLevel.hpp"
#include "NimbrelProtocol/Models/NewChatSupport.hpp"
#include "NimbrelProtocol/Models/PendingMove.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/QueuedReply.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"

namespace nimbrel {

// An account the user hid, as the snapshot still lists it.
struct HiddenAccount {
  std::string id;  // the account's hide key
  std::string name;
  std::optional<Date> lastActiveAt;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("lastActiveAt", lastActiveAt);
  }
  bool operator==(const HiddenAccount&) const = default;
};
NIMBREL_JSON(HiddenAccount)

// The whole picture of the machine at one moment, as every reader gets it.
struct Snapshot {
  Date at;
  std::vector<AccountStatus> accounts;
  std::vector<RetryItem> queue;
  bool engineOwner = false;
  bool scanning = false;  // a scan is in progress; the monitor always sets false
  std::vector<PendingMove> moves{};
  std::vector<ChatLocation> locations{};
  std::vector<Profile> profiles{};  // desktop-app profiles; terminal ones live in accounts only
  std::vector<PendingPrompt> prompts{};
  std::optional<HealthLevel> systemLevel{};
  std::vector<QueuedReply> replies{};
  std::map<std::string, ChatDraft> drafts{};  // by chat id
  std::vector<HiddenAccount> hiddenAccounts{};
  std::vector<ScheduledContinue> scheduled{};
  std::optional<NewChatSupport> newChat{};

  // Every chat of every account, newest activity first; equal times keep account order.
  std::vector<SessionStatus> sessions() const;
  // The first account that lists the profile among its members.
  std::optional<AccountStatus> account(std::string_view profileId) const;
  std::vector<QueuedReply> repliesForChat(std::string_view chatId) const;
  std::optional<ScheduledContinue> scheduledForChat(std::string_view chatId) const;

  // A copy in the one account order as of `now` (the snapshot's own `at` when absent);
  // profiles and locations follow their accounts, every other list keeps its order. A snapshot
  // about to go is reordered in place.
  Snapshot ordered(std::optional<Date> now = std::nullopt) const&;
  Snapshot ordered(std::optional<Date> now = std::nullopt) &&;

  // The profile ids (own and member) of the accounts whose hide key is in `keys`.
  static std::set<std::string> hiddenProfileIds(const std::vector<AccountStatus>& accounts,
                                                const std::set<std::string>& keys);
  // A copy without the accounts whose hide key is in `keys`, nor their profiles' locations,
  // prompts and queue items; each hidden account is listed in `hiddenAccounts`. A snapshot
  // about to go is changed in place.
  Snapshot hiding(const std::set<std::string>& keys) const&;
  Snapshot hiding(const std::set<std::string>& keys) &&;

  // A copy whose ids are scoped with a Mac's key; no key or an empty one changes nothing.
  Snapshot scoped(const std::optional<std::string>& key) const;
  // Several Macs' snapshots as one, in the one account order; nothing for none.
  static std::optional<Snapshot> merged(const std::vector<Snapshot>& snapshots);

  template <class V>
  void fields(V& v) {
    v("at", at);
    v("accounts", accounts);
    v("queue", queue);
    v("engineOwner", engineOwner);
    v("scanning", scanning);
    // Later fields: an older snapshot without them still reads.
    v("moves", moves, json::defaulted);
    v("locations", locations, json::defaulted);
    v("profiles", profiles, json::defaulted);
    v("prompts", prompts, json::defaulted);
    v("systemLevel", systemLevel);
    v("replies", replies, json::defaulted);
    v("drafts", drafts, json::defaulted, json::lenient);
    v("hiddenAccounts", hiddenAccounts, json::defaulted, json::lenient);
    v("scheduled", scheduled, json::defaulted, json::lenient);
    v("newChat", newChat, json::lenient);
  }
  bool operator==(const Snapshot&) const = default;
};
NIMBREL_JSON(Snapshot)

}  // namespace nimbrel
