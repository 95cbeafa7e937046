#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"

namespace nimbrel {

enum class AccountState { free, working, limited, offline };

// One Claude account with every profile signed in to it.
struct AccountStatus {
  Profile profile;  // stands for the account; its id is the account's id
  std::vector<std::string> memberProfileIds;
  std::vector<std::string> alsoOpenIn;
  std::optional<std::string> accountUuid;
  bool running = false;
  std::optional<std::int32_t> pid;
  AccountState state = AccountState::offline;
  std::optional<Date> limitedUntil;
  std::optional<LimitKind> limitKind;
  LimitForecast fiveHour;
  LimitForecast weekly;
  double tokens5h = 0;  // weighted tokens
  double tokens7d = 0;
  double tokensPerHourNow = 0;
  std::vector<SessionStatus> sessions;  // the most relevant chats, at most `maxSessions`
  RetryMode retryMode = RetryMode::ui;
  std::optional<Date> lastActiveAt;

  static constexpr size_t maxSessions = 10;

  const std::string& id() const { return profile.id; }
  // The key by which the user hides the account: its account uuid (even an empty one), else
  // "profile:" and the profile id.
  std::string hideKey() const { return accountUuid ? *accountUuid : "profile:" + profile.id; }

  // Limited when a limit stops the account, else working when one of `sessions` works, else
  // free when something runs, else offline.
  static AccountState stateFor(const std::optional<LimitKind>& limitKind,
                               const std::vector<SessionStatus>& sessions, bool running);
  // Working, then waiting, then failed, then idle chats, each newest first (stable), cut to
  // `maxSessions`.
  static std::vector<SessionStatus> mostRelevant(std::vector<SessionStatus> chats);

  template <class V>
  void fields(V& v) {
    v("profile", profile);
    v("memberProfileIds", memberProfileIds);
    v("alsoOpenIn", alsoOpenIn);
    v("accountUuid", accountUuid);
    v("running", running);
    v("pid", pid);
    v("state", state);
    v("limitedUntil", limitedUntil);
    v("limitKind", limitKind);
    v("fiveHour", fiveHour);
    v("weekly", weekly);
    v("tokens5h", tokens5h);
    v("tokens7d", tokens7d);
    v("tokensPerHourNow", tokensPerHourNow);
    v("sessions", sessions);
    v("retryMode", retryMode);
    v("lastActiveAt", lastActiveAt);
  }
  bool operator==(const AccountStatus&) const = default;
};
NIMBREL_JSON(AccountStatus)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<AccountState> {
  static constexpr std::pair<AccountState, std::string_view> cases[] = {
      {AccountState::free, "free"},
      {AccountState::working, "working"},
      {AccountState::limited, "limited"},
      {AccountState::offline, "offline"}};
};
}  // namespace nimbrel::json
