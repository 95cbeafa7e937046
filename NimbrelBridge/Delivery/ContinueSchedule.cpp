/*
 * Holds the scheduled continues in memory and rewrites the file after each change. Taking the due
 * orders removes them, so the caller then uses the decision rules to send, drop or put back each
 * one. One mutex guards the list, while the decision itself reads only its arguments.
 */
#include "NimbrelBridge/Delivery/ContinueSchedule.hpp"

#include <algorithm>

#include "NimbrelBridge/Delivery/StoreCoding.hpp"
#include "NimbrelProtocol/Models/LimitPolicy.hpp"

namespace nimbrel::bridge {

ContinueSchedule::ContinueSchedule(std::optional<std::filesystem::path> file)
    : file_(std::move(file)) {
  const auto text = file_.load();
  if (!text) return;
  if (auto items = store_coding::decodeWire<std::vector<ScheduledContinue>>(*text)) {
    items_ = std::move(*items);
  } else {
    // Text that does not decode leaves the list empty, and the file object is told so.
    file_.markUnreadable();
  }
}

std::vector<ScheduledContinue> ContinueSchedule::all() const {
  std::vector<ScheduledContinue> sorted;
  {
    std::lock_guard guard(lock_);
    sorted = items_;
  }
  // The copy is sorted after the lock is released, so the stored order does not change.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.fireAt < b.fireAt; });
  return sorted;
}

std::optional<ScheduledContinue> ContinueSchedule::item(const std::string& chatId) const {
  std::lock_guard guard(lock_);
  const auto found = std::find_if(items_.begin(), items_.end(),
                                  [&](const auto& order) { return order.chatId == chatId; });
  if (found == items_.end()) return std::nullopt;
  return *found;
}

void ContinueSchedule::set(const ScheduledContinue& order) {
  std::lock_guard guard(lock_);
  // Erasing before appending keeps one order per chat. A replaced order moves to the end, behind
  // others with the same time.
  std::erase_if(items_, [&](const auto& stored) { return stored.chatId == order.chatId; });
  items_.push_back(order);
  save();
}

bool ContinueSchedule::cancel(const std::string& chatId) {
  std::lock_guard guard(lock_);
  const bool found =
      std::erase_if(items_, [&](const auto& stored) { return stored.chatId == chatId; }) > 0;
  save();
  return found;
}

// The due orders leave the list and the file before the caller acts on them, so one that is not
// put back with postpone is gone. An order whose time equals `now` is due.
std::vector<ScheduledContinue> ContinueSchedule::takeDue(Date now) {
  std::lock_guard guard(lock_);
  std::vector<ScheduledContinue> due;
  std::vector<ScheduledContinue> kept;
  for (auto& order : items_) (order.fireAt <= now ? due : kept).push_back(std::move(order));
  items_ = std::move(kept);
  save();
  return due;
}

void ContinueSchedule::postpone(const ScheduledContinue& order, Date to,
                                const std::optional<std::string>& note) {
  std::lock_guard guard(lock_);
  // The lock is free between taking an order and postponing it, so the phone may have set a new
  // one meanwhile. The newer order wins and the taken one is discarded.
  const bool setMeanwhile = std::any_of(items_.begin(), items_.end(), [&](const auto& stored) {
    return stored.chatId == order.chatId;
  });
  if (!setMeanwhile) {
    ScheduledContinue later = order;
    later.fireAt = to;
    later.note = note;
    items_.push_back(std::move(later));
  }
  save();
}

void ContinueSchedule::save() {
  if (!file_.file()) return;
  // If encoding fails, nothing is handed to the file and the change lives in memory only.
  if (const auto bytes = store_coding::encodeWire(items_)) file_.save(*bytes);
}

ContinueSchedule::Decision ContinueSchedule::decide(const ScheduledContinue& /*order*/,
                                                    const std::optional<SessionStatus>& session,
                                                    const std::optional<AccountStatus>& account,
                                                    Date now) {
  if (!session) return Decision::dropped("The chat isn't listed any more");
  if (!LimitPolicy::isStoppedOnLimit(*session))
    return Decision::dropped("The chat already went on");
  // A limited account with no known end is tried again in 600 seconds. With an end 100 seconds
  // ahead, the order moves to that end plus the grace. An end at or before `now` no longer holds
  // it back, and neither does a missing account.
  if (account && account->state == AccountState::limited) {
    if (!account->limitedUntil) return Decision::postponed(now + unknownLimitDelay);
    if (*account->limitedUntil > now) {
      return Decision::postponed(*account->limitedUntil + LimitPolicy::resetGrace);
    }
  }
  return Decision::sendNow();
}

}  // namespace nimbrel::bridge
