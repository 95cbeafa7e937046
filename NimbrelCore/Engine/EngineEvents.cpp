/*
 * Compares each account's state with the one stored at the previous poll and emits events for the
 * differences. emitTransitions() updates the stored state, settles the delayed "free" report, then
 * calls checkCapSoon() for the limit warnings. The maps carry everything between polls, so one
 * instance must see the polls in order.
 */
#include "NimbrelCore/Engine/EngineEvents.hpp"

#include <cmath>

namespace nimbrel {
namespace {

// Seconds an account must stay free before it is reported.
constexpr double kFreeAfter = 60;
// Seconds: window ends closer than this mean the same window.
constexpr double kSameWindow = 1800;

void deliver(const AccountTransitions::Emit& emit, NimbrelEvent event) {
  if (emit) emit(event);
}

}  // namespace

void AccountTransitions::emitTransitions(const std::vector<AccountStatus>& accounts, Date now,
                                         const Config& config, const Emit& emit) {
  for (const auto& account : accounts) {
    const std::string& key = account.profile.id;
    const AccountState state = account.state;
    auto previous = lastStates_.find(key);
    const bool known = previous != lastStates_.end();
    const AccountState old = known ? previous->second : state;
    lastStates_[key] = state;
    // Leaving the free state cancels the wait, so a short pause in work is not reported.
    if (state != AccountState::free) pendingFree_.erase(key);

    if (!firstPoll_ && known && old != state) {
      // Tested first, so leaving the limit gives only LimitReset, even when the new state is free.
      if (old == AccountState::limited) {
        deliver(emit, {NimbrelEvent::LimitReset{account.profile}});
      } else if (state == AccountState::limited) {
        deliver(emit,
                {NimbrelEvent::Limited{account.profile, account.limitKind, account.limitedUntil}});
      } else if (state == AccountState::free && old == AccountState::working) {
        pendingFree_[key] = now;
      }
    }

    auto pending = pendingFree_.find(key);
    // Free since 100: a poll at 130 is silent, one at 160 reports and clears the entry, so it
    // comes once.
    if (pending != pendingFree_.end() && now - pending->second >= kFreeAfter) {
      pendingFree_.erase(pending);
      deliver(emit, {NimbrelEvent::AccountFree{account.profile}});
    }
    checkCapSoon(account, now, config, emit);
  }
  // Set after the loop, so the whole first call counts as the first poll.
  firstPoll_ = false;
}

void AccountTransitions::checkCapSoon(const AccountStatus& account, Date now, const Config& config,
                                      const Emit& emit) {
  if (account.state == AccountState::limited) return;
  const std::pair<const LimitForecast*, LimitKind> limits[] = {
      {&account.fiveHour, LimitKind::fiveHour}, {&account.weekly, LimitKind::weekly}};
  for (const auto& [forecast, kind] : limits) {
    if (!forecast->hitsAt || forecast->resetsFirst) continue;
    const Date hitsAt = *forecast->hitsAt;
    // With 30 minutes configured, a hit 1700 seconds away warns and one 1800 away does not.
    if (!(hitsAt - now < config.warnBeforeCapMinutes * 60)) continue;
    // The reset time identifies the window; the forecast hit stands in when there is none.
    const Date window = forecast->resetsAt.value_or(hitsAt);
    const std::string key = account.profile.id + "/" + std::string(json::rawValue(kind));
    auto warned = capWarned_.find(key);
    // A reset time that drifts by 600 seconds stays the same window; one 18000 seconds later warns
    // again.
    if (warned != capWarned_.end() && std::fabs(warned->second - window) < kSameWindow) continue;
    capWarned_[key] = window;
    deliver(emit, {NimbrelEvent::CapSoon{account.profile, kind, hitsAt}});
  }
}

// capWarned_ is kept, so a window already warned about stays quiet when the account returns.
void AccountTransitions::forget(const std::string& profileId) {
  lastStates_.erase(profileId);
  pendingFree_.erase(profileId);
}

}  // namespace nimbrel
