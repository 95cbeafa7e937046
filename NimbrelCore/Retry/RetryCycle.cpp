// One cycle of the retry engine, run by the monitor once per poll.

#include <cmath>
#include <map>

#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Retry/CLIRetry.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "NimbrelCore/Retry/UILock.hpp"
#include "NimbrelCore/Retry/UIRetry.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace retry_cycle {

constexpr double sameStopSeconds = 1.0;
constexpr double resetFallbackSeconds = 1800;
constexpr double sendSpacingSeconds = 8.0;
// This pause and the next two are full waits. isDue adds the retry delay to resetsAt, so the code
// that stores a pause subtracts it first: with a delay of 60, a pause of 90 stores now + 30 and
// the item is due at now + 90.
constexpr double noAnswerPause = 90;
constexpr double blockedPause = 60;
constexpr double failedPause = 120;
constexpr double noticeBucketSeconds = 600;
constexpr double keepFinishedSeconds = 86400;

using ItemStatus = RetryItem::Status;

// The mark is an exact value in resetsAt, so storing a new reset time also ends the forced state.
bool isForced(const RetryItem& item) {
  return item.resetsAt && *item.resetsAt == RetryEngine::forcedAt;
}

bool isVerifying(const RetryItem& item) {
  return item.status == ItemStatus::running || item.status == ItemStatus::verifying;
}

std::string titled(const std::string& title) {
  return "\u201c" + title + "\u201d";
}

// Every member profile id to its account; the first account that lists an id wins.
std::map<std::string, const AccountStatus*> accountsByProfile(
    const std::vector<AccountStatus>& accounts) {
  // The map points into the accounts vector, so it must not outlive that vector or see it change.
  std::map<std::string, const AccountStatus*> map;
  for (const auto& account : accounts) {
    for (const auto& id : account.memberProfileIds) map.emplace(id, &account);
  }
  return map;
}

std::map<std::string, const SessionStatus*> chatsById(const std::vector<SessionStatus>& statuses) {
  std::map<std::string, const SessionStatus*> map;
  for (const auto& status : statuses) map.emplace(status.info.id, &status);
  return map;
}

const AccountStatus* accountOf(const std::map<std::string, const AccountStatus*>& map,
                               const std::string& profileId) {
  auto found = map.find(profileId);
  return found == map.end() ? nullptr : found->second;
}

// The hit's own reset time comes first, then the account's; with neither, the limit is taken to
// end 30 minutes after the hit.
Date resetOfHit(const RateLimitHit& hit, const AccountStatus* account) {
  if (hit.resetsAt) return *hit.resetsAt;
  if (account && account->limitedUntil) return *account->limitedUntil;
  return hit.at + resetFallbackSeconds;
}

std::optional<Date> limitedUntilFor(const AccountStatus* account) {
  if (!account || account->state != AccountState::limited) return std::nullopt;
  // A limited account with no known end gives a date isDue won't reach, so its unforced items wait
  // until the account's state changes.
  return account->limitedUntil.value_or(Date::distantFuture());
}

bool attemptsUsedUp(const RetryItem& item, const Config& config) {
  // A forced send is not held to the maximum; an unset lastSendManual counts as an automatic send.
  return item.lastSendManual != true && item.attempts >= config.maxAttempts;
}

std::string wholeNumber(double value) {
  return std::to_string(toInt64(std::trunc(value)).value_or(0));
}

}  // namespace retry_cycle

using namespace retry_cycle;

bool RetryEngine::isDue(const RetryItem& item, std::optional<Date> limitedUntil, double retryDelay,
                        Date now) {
  if (item.status != ItemStatus::waiting) return false;
  if (isForced(item)) return true;
  // With resetsAt at 1000 and a delay of 60, the item is due from 1060, provided the account's own
  // limit has passed too. Forced items have skipped both tests above.
  if (now < item.resetsAt.value_or(now) + retryDelay) return false;
  return !limitedUntil || *limitedUntil <= now;
}

std::optional<RetryMode> RetryEngine::sendMode(const RetryItem& item, RetryMode configured) {
  if (configured != RetryMode::off) return configured;
  if (isForced(item)) return RetryMode::ui;
  return std::nullopt;
}

void RetryEngine::beginSend(RetryItem& item, RetryMode mode, Date now) {
  // Read while resetsAt still holds the forced mark, which sendOne may replace after the send.
  // lastSendManual keeps the answer for attemptsUsedUp.
  const bool forced = isForced(item);
  if (!forced) ++item.attempts;
  item.lastSendManual = forced;
  item.lastAttemptAt = now;
  item.lastMode = mode;
  item.status = ItemStatus::verifying;
}

bool RetryEngine::continuedManually(const RetryItem& item, const TranscriptTail& tail) {
  using Last = TranscriptTail::Last;
  if (tail.last == Last::rateLimited) return false;
  if (!tail.lastAt || !(*tail.lastAt > item.failedAt)) return false;
  if (!item.lastAttemptAt) return true;
  // After a send, the newest prompt may be the engine's own message, so only an entry of another
  // kind that is later than the send counts.
  return tail.last != Last::userPrompt && *tail.lastAt > *item.lastAttemptAt;
}

void RetryEngine::report(const RetryItem& item, const std::string& text) const {
  if (onEvent) onEvent(item, text);
}

void RetryEngine::update(const std::vector<SessionStatus>& statuses,
                         const std::vector<AccountStatus>& accounts,
                         const std::vector<Profile>& profiles, const Config& config, Date now) {
  if (!owner_) {
    refreshState();
    return;
  }
  const auto requests = RetryRequest::take(files_.requests);
  if (!requests.empty()) {
    for (const auto& request : requests) apply(request);
    // Clears the send spacing, so a requested retry can go out in this same cycle.
    lastExecution = Date::distantPast();
  }
  bool changed = queueNewStops(statuses, accounts, config, now);
  // The call stands left of || so that it runs even when changed is already true.
  changed = followItems(statuses, accounts, config, now) || changed;
  if (now - lastExecution > sendSpacingSeconds) {
    changed = sendOne(statuses, accounts, profiles, config, now) || changed;
  }
  const size_t before = items_.size();
  std::erase_if(items_, [&](const RetryItem& item) {
    const bool finished = item.status == ItemStatus::done || item.status == ItemStatus::failed ||
                          item.status == ItemStatus::resolved;
    // Finished items are kept for a day after the last attempt, or after the stop if there was
    // none. Until then queueNewStops still finds them and doesn't queue the same stop again.
    return finished && now - item.lastAttemptAt.value_or(item.failedAt) > keepFinishedSeconds;
  });
  if (changed || items_.size() < before) saveState();
}

// Looks at chats whose activity failed on a rate limit. A chat with an active item doesn't get a
// second one; that item is either updated or left alone.
bool RetryEngine::queueNewStops(const std::vector<SessionStatus>& statuses,
                                const std::vector<AccountStatus>& accounts, const Config& config,
                                Date now) {
  const auto accountMap = accountsByProfile(accounts);
  bool changed = false;
  for (const auto& status : statuses) {
    if (status.activity != SessionStatus::Activity::failed || !status.tail.lastRateLimit) continue;
    const RateLimitHit& hit = *status.tail.lastRateLimit;
    auto active = std::find_if(items_.begin(), items_.end(), [&](const RetryItem& item) {
      return item.sessionId == status.info.id && item.isActive();
    });
    if (active != items_.end()) {
      RetryItem& item = *active;
      // Only a hit later than the send shows that the retry met the limit again; an older one is
      // the stop already queued.
      if (item.status != ItemStatus::verifying ||
          !(hit.at > item.lastAttemptAt.value_or(Date::distantPast()))) {
        continue;
      }
      log(item, "relimited", hit.text, now);
      // A hit that names its reset time is worth waiting for even with the attempts used up, so
      // giving up needs both no such time and no attempts left.
      if (!hit.resetsAt && attemptsUsedUp(item, config)) {
        item.status = ItemStatus::failed;
        item.note = "Still limited: " + hit.text;
        report(item, "Gave up on " + titled(item.title) + ": " + hit.text);
      } else {
        item.status = ItemStatus::waiting;
        item.failedAt = hit.at;
        item.resetsAt = resetOfHit(hit, accountOf(accountMap, item.profileId));
        item.note = "Hit the limit again";
      }
      changed = true;
      continue;
    }
    // Finished items count too. With failedAt at 1000.0, a hit at 1000.4 is the same stop and one
    // at 1002 is new.
    const bool known = std::any_of(items_.begin(), items_.end(), [&](const RetryItem& item) {
      return item.sessionId == status.info.id &&
             std::fabs(item.failedAt - hit.at) < sameStopSeconds;
    });
    if (known || !(now - hit.at < config.maxFailureAgeHours * 3600)) continue;
    RetryItem item;
    item.sessionId = status.info.id;
    item.cliSessionId = status.info.cliSessionId;
    item.profileId = status.info.profileId;
    item.title = status.info.title;
    item.cwd = status.info.cwd;
    item.failedAt = hit.at;
    item.resetsAt = resetOfHit(hit, accountOf(accountMap, status.info.profileId));
    item.status = ItemStatus::waiting;
    items_.push_back(std::move(item));
    changed = true;
  }
  return changed;
}

bool RetryEngine::followItems(const std::vector<SessionStatus>& statuses,
                              const std::vector<AccountStatus>& accounts, const Config& config,
                              Date now) {
  using Last = TranscriptTail::Last;
  const auto accountMap = accountsByProfile(accounts);
  const auto chats = chatsById(statuses);
  bool changed = false;
  for (auto& item : items_) {
    auto chat = chats.find(item.sessionId);
    // A chat missing from this poll leaves its item as it is; sendOne fails the item if it comes
    // due while the chat is still missing.
    if (chat == chats.end()) continue;
    const SessionStatus& s = *chat->second;
    if (s.info.profileId != item.profileId) {
      item.profileId = s.info.profileId;
      // The old account's reset time means nothing for the new one. Without a known limit end
      // there, failedAt stands in, so the retry delay runs from the stop itself; isDue still holds
      // the item back while the new account is limited.
      if (item.status == ItemStatus::waiting && !isForced(item)) {
        const AccountStatus* account = accountOf(accountMap, item.profileId);
        item.resetsAt = account && account->state == AccountState::limited && account->limitedUntil
                            ? *account->limitedUntil
                            : item.failedAt;
      }
      changed = true;
    }
    if (isVerifying(item)) {
      const Date since = item.lastAttemptAt.value_or(item.failedAt);
      // A prompt alone is no answer, as it may be the message just sent. An assistant or tool
      // entry later than the send is one.
      const bool answered = s.tail.lastAt && *s.tail.lastAt > since &&
                            (s.tail.last == Last::assistantDone ||
                             s.tail.last == Last::assistantTool || s.tail.last == Last::toolResult);
      if (answered) {
        item.status = ItemStatus::done;
        item.note = "Resumed";
        log(item, "verified", std::nullopt, now, *s.tail.lastAt - since);
        report(item, "Resumed " + titled(item.title));
        changed = true;
      } else if (now - since > config.verifyTimeoutSeconds) {
        // When the prompt is in the chat but unanswered, the item stays in verification past the
        // timeout, because another send would add a second prompt.
        const bool promptArrived =
            s.tail.last == Last::userPrompt && s.tail.lastAt && !(*s.tail.lastAt < since);
        if (!promptArrived) {
          log(item, "no_response", std::nullopt, now);
          if (attemptsUsedUp(item, config)) {
            item.status = ItemStatus::failed;
            item.note = "No response after " + std::to_string(item.attempts) + " attempts";
            report(item, "Couldn't resume " + titled(item.title));
          } else {
            item.status = ItemStatus::waiting;
            item.resetsAt = now + (noAnswerPause - config.retryDelaySeconds);
            item.note = "No response, trying again";
          }
          changed = true;
        }
      }
    }
    // Comes after verification, so an item just put back to waiting is tested in the same cycle.
    if (item.status == ItemStatus::waiting && continuedManually(item, s.tail)) {
      item.status = ItemStatus::resolved;
      item.note = "Continued manually";
      changed = true;
    }
  }
  return changed;
}

// Takes the first due item in queue order whose chat is in this poll, and returns whether the
// queue changed. Due items met on the way without a chat are marked failed.
bool RetryEngine::sendOne(const std::vector<SessionStatus>& statuses,
                          const std::vector<AccountStatus>& accounts,
                          const std::vector<Profile>& profiles, const Config& config, Date now) {
  const auto accountMap = accountsByProfile(accounts);
  const auto chats = chatsById(statuses);
  bool changed = false;
  RetryItem* picked = nullptr;
  for (auto& item : items_) {
    const auto limitedUntil = limitedUntilFor(accountOf(accountMap, item.profileId));
    if (!isDue(item, limitedUntil, config.retryDelaySeconds, now)) continue;
    if (chats.count(item.sessionId)) {
      picked = &item;
      break;
    }
    item.status = ItemStatus::failed;
    item.note = "Chat not found";
    changed = true;
  }
  if (!picked) return changed;
  RetryItem& item = *picked;
  const SessionInfo& info = chats.at(item.sessionId)->info;
  const AccountStatus* account = accountOf(accountMap, item.profileId);
  // The account's mode wins; the config is asked when no account lists the profile.
  const RetryMode configured = account ? account->retryMode : config.retryMode(item.profileId);
  auto profile = std::find_if(profiles.begin(), profiles.end(),
                              [&](const Profile& p) { return p.id == item.profileId; });
  // Set before the outcome is known, so a cycle that only gives a notice also starts the 8-second
  // spacing.
  lastExecution = now;
  const auto mode = sendMode(item, configured);
  if (profile == profiles.end() || !mode) {
    // sendMode gives a forced item a mode in each case, so a forced item gets here only when its
    // profile is missing.
    if (isForced(item)) {
      item.status = ItemStatus::failed;
      item.note = "Profile not found";
    } else {
      item.status = ItemStatus::resolved;
      item.note = "Ready to resume manually";
      // One notice goes out per profile and ten-minute span of reset times: resets at 6000 and
      // 6599 seconds share bucket 10, while 6600 falls in bucket 11. The set lives in memory, so a
      // new engine starts without it.
      const std::string key =
          item.profileId + "@" +
          wholeNumber(item.resetsAt.value_or(now).seconds / noticeBucketSeconds);
      if (readyNotified_.insert(key).second) {
        const auto others =
            std::count_if(items_.begin(), items_.end(), [&](const RetryItem& other) {
              return &other != &item && other.profileId == item.profileId &&
                     other.status == ItemStatus::waiting;
            });
        // This item is already resolved, so it is added by hand to those still waiting, due or
        // not.
        const auto count = 1 + others;
        const std::string name = profile == profiles.end() ? item.profileId : profile->name;
        report(item, name + " is free: " + std::to_string(count) + " chat" +
                         (count > 1 ? "s" : "") + " to resume");
      }
    }
    return true;
  }

  // The attempt gets the cycle's time, set before the blocking send, so an answer written while
  // the send runs is already later than lastAttemptAt.
  beginSend(item, *mode, now);
  const RetryResult result =
      *mode == RetryMode::ui
          ? UILock::run([&] { return senders_.ui(config.retryMessage, info, *profile); })
          : senders_.cli(config.retryMessage, info, *profile, config.cliExtraArgs);
  if (result.ok()) {
    item.note = "Sent via " + unicode::uppercased(json::rawValue(*mode));
    log(item, "sent", result.text(), now);
  } else if (const RetryError& error = result.error(); error.blocked) {
    // A blocked send doesn't use up an attempt: a count that beginSend raised from 2 to 3 goes
    // back to 2. A forced send raised nothing, so nothing is taken off.
    if (item.lastSendManual != true) --item.attempts;
    item.status = ItemStatus::waiting;
    item.note = error.message;
    item.resetsAt = now + (blockedPause - config.retryDelaySeconds);
    // The message is the key, so the same obstacle is reported once however often the send is
    // tried again.
    if (readyNotified_.insert(error.message).second) {
      report(item, error.message + ". Chats will resume once it's granted.");
    }
  } else {
    log(item, "send_failed", error.message, now);
    item.note = error.message;
    // A failed item stays failed once its token is stored: the note leads on to the request
    // that sends it again.
    if (*mode == RetryMode::cli && error.message == CLIRetry::missingTokenMessage(*profile)) {
      *item.note += ", then nimbrel retry --item " + item.id();
    }
    // A permanent error ends even a forced send at once. After any other error a forced item goes
    // back to waiting, since attemptsUsedUp is false for it.
    if (error.permanent || attemptsUsedUp(item, config)) {
      item.status = ItemStatus::failed;
      report(item, "Retry failed: " + *item.note);
    } else {
      item.status = ItemStatus::waiting;
      item.resetsAt = now + (failedPause - config.retryDelaySeconds);
    }
  }
  return true;
}

RetryEngine::Senders RetryEngine::systemSenders() {
  Senders senders;
  senders.ui = [](const std::string& message, const SessionInfo& session, const Profile& profile) {
    // Relies on the caller to hold the UI lock, which sendOne takes around this call.
    return UIRetry::sendLocked(message, session, profile);
  };
  senders.cli = [](const std::string& message, const SessionInfo& session, const Profile& profile,
                   const std::vector<std::string>& extraArgs) {
    return CLIRetry::send(message, session, profile, extraArgs);
  };
  return senders;
}

}  // namespace nimbrel
