#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelBridge/Delivery/StoreFile.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/Drafts.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"

namespace nimbrel::bridge {

// Continues scheduled from the phone for chats stopped on a usage limit, at most one per chat,
// kept in a file (continue-schedule.json) when one is given. The host takes the due ones and
// asks `decide` whether to send, postpone or drop each.
class ContinueSchedule {
 public:
  struct Decision {
    enum class Kind { postpone, drop, send };
    Kind kind = Kind::send;
    Date postponeTo;      // for postpone
    std::string message;  // for drop: why

    static Decision postponed(Date to) { return {Kind::postpone, to, {}}; }
    static Decision dropped(std::string why) { return {Kind::drop, {}, std::move(why)}; }
    static Decision sendNow() { return {}; }
    bool operator==(const Decision&) const = default;
  };

  static constexpr double unknownLimitDelay = 600;

  explicit ContinueSchedule(std::optional<std::filesystem::path> file);

  // Earliest first; equal times keep the order they were stored in.
  std::vector<ScheduledContinue> all() const;
  std::optional<ScheduledContinue> item(const std::string& chatId) const;

  // Replaces the chat's order.
  void set(const ScheduledContinue& order);
  bool cancel(const std::string& chatId);
  // Every order due at `now`, in stored order.
  std::vector<ScheduledContinue> takeDue(Date now);
  // Puts a taken order back for a later time, unless the chat has an order again by now.
  void postpone(const ScheduledContinue& order, Date to, const std::optional<std::string>& note);

  static Decision decide(const ScheduledContinue& order,
                         const std::optional<SessionStatus>& session,
                         const std::optional<AccountStatus>& account, Date now);

 private:
  void save();

  mutable std::mutex lock_;
  StoreFile file_;
  std::vector<ScheduledContinue> items_;
};

}  // namespace nimbrel::bridge
