#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Engine/NimbrelEvent.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"

namespace nimbrel {

// Turns the accounts of successive polls into events: free again, limit reset, just limited,
// and a limit about to be reached. Keyed by the profile that represents each account. Lives in
// memory only; used on the monitor queue alone, so it has no lock.
class AccountTransitions {
 public:
  using Emit = std::function<void(const NimbrelEvent&)>;

  // Reports every account's state change since the last poll, in account order, and its cap
  // warnings. The first call only records states (cap warnings still come) and ends the first
  // poll. Without `emit` nothing is delivered but the state advances all the same.
  void emitTransitions(const std::vector<AccountStatus>& accounts, Date now, const Config& config,
                       const Emit& emit);
  // One `capSoon` per limit window that is forecast to fill within `warnBeforeCapMinutes`.
  void checkCapSoon(const AccountStatus& account, Date now, const Config& config, const Emit& emit);
  // Forgets a hidden account, so nothing is reported for it now or when it is shown again.
  void forget(const std::string& profileId);

  bool firstPoll() const { return firstPoll_; }
  const std::map<std::string, AccountState>& lastStates() const { return lastStates_; }

 private:
  std::map<std::string, AccountState> lastStates_;
  std::map<std::string, Date> pendingFree_;  // when a working account was first seen free
  std::map<std::string, Date> capWarned_;    // by "<profile id>/<kind>": the window warned about
  bool firstPoll_ = true;
};

}  // namespace nimbrel
