#pragma once

#include <map>
#include <string>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"

namespace nimbrel {

// An account as the live channel carries it: without its chats, which travel as entities of
// their own, but with their ids in the account's order. `account.sessions` is always empty.
struct LiveAccount {
  AccountStatus account;
  std::vector<std::string> chats;

  LiveAccount() = default;
  // The chat ids of the account's sessions, in order, and the account without them.
  explicit LiveAccount(const AccountStatus& status);
  explicit LiveAccount(AccountStatus&& status);
  // Keeps `chats` as given; the account's sessions are dropped whatever they held.
  LiveAccount(AccountStatus account, std::vector<std::string> chats);

  const std::string& id() const { return account.profile.id; }

  // The account with the chats its list names, looked up in `chats`; ids without an entry are
  // skipped, an id listed twice gives the chat twice.
  AccountStatus status(const std::map<std::string, SessionStatus>& chats) const;

  bool operator==(const LiveAccount&) const = default;
};
// The account's own object with "sessions" empty, plus "chats".
NIMBREL_JSON(LiveAccount)

}  // namespace nimbrel
