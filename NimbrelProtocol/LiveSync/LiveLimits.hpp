#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveAsk.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"

namespace nimbrel {

struct Snapshot;

// What the phone's Live Activity shows of the Mac's accounts: a row per account, a few counts,
// the time it describes, whether the Mac is still there, and up to three waiting prompts.
struct LiveLimits {
  struct Account {
    std::string id;
    std::string name;
    std::optional<std::string> org;
    AccountState state = AccountState::offline;
    std::optional<std::int64_t> five;
    std::optional<std::int64_t> week;
    std::optional<double> fiveResets;
    std::optional<double> weekResets;
    std::optional<double> limitedUntil;
    std::int64_t working = 0;

    // The larger of the two percentages, an absent one counting as 0.
    std::int64_t pressure() const;
    std::optional<Date> fiveResetsDate() const;
    std::optional<Date> weekResetsDate() const;
    std::optional<Date> limitedUntilDate() const;

    template <class V>
    void fields(V& v) {
      v("id", id);
      v("name", name);
      v("org", org);
      v("state", state);
      v("five", five);
      v("week", week);
      v("fiveResets", fiveResets);
      v("weekResets", weekResets);
      v("limitedUntil", limitedUntil);
      v("working", working);
    }
    bool operator==(const Account&) const = default;
  };

  // The standard reasons for going offline.
  struct Offline {
    static constexpr std::string_view sleep = "sleep";
    static constexpr std::string_view quit = "quit";
  };

  struct Split {
    std::string title;
    std::optional<std::string> org;
    bool operator==(const Split&) const = default;
  };

  static constexpr size_t maxAccounts = 8;
  static constexpr size_t fitAccounts = 4;
  static constexpr std::int64_t maxStateBytes = 3200;
  static constexpr double staleAfter = 720;

  std::vector<Account> accounts;
  std::int64_t hidden = 0;
  std::int64_t prompts = 0;
  std::int64_t working = 0;
  double updated = 0;
  std::optional<bool> connected;
  std::optional<std::string> offline;
  std::optional<std::vector<LiveAsk>> asks;

  // The content for a snapshot, already fitted to maxStateBytes.
  static LiveLimits from(const Snapshot& snapshot);
  // A copy that fits the budget as far as dropping questions, rows beyond four and whole asks
  // allows.
  LiveLimits fitted(std::int64_t maxBytes) const;
  LiveLimits goingOffline(std::string_view reason) const;
  // A copy without the ask of that prompt.
  LiveLimits answered(std::string_view promptId) const;
  // A profile name's display title and organisation.
  static Split split(std::string_view name);
  // The n rows with the highest keep score, in the order given.
  static std::vector<Account> keeping(size_t n, const std::vector<Account>& rows);

  std::optional<Account> headline() const;
  bool anyLimited() const;
  bool disconnected() const;
  LiveLimits comparable() const;
  Date updatedDate() const { return Date{updated}; }
  // The bytes of the wire encoding; the largest 64-bit integer when it cannot be encoded.
  std::int64_t encodedSize() const;

  template <class V>
  void fields(V& v) {
    v("accounts", accounts);
    v("hidden", hidden);
    v("prompts", prompts);
    v("working", working);
    v("updated", updated);
    v("connected", connected);
    v("offline", offline);
    v("asks", asks);
  }
  bool operator==(const LiveLimits&) const = default;
};
NIMBREL_JSON(LiveLimits::Account)
NIMBREL_JSON(LiveLimits)

}  // namespace nimbrel
