/*
 * Decides what can be done with a chat that stopped on a usage limit, and whether the message box
 * may send to a chat. The limit rules build on each other: the stop test gates the list of
 * actions, which then draws on the reset time, the takeover targets and the retry queue. The
 * composer rules reuse the same stop test, so both sides agree on when a chat counts as stopped.
 * Everything is computed from the arguments, with the current time passed in.
 */
#include "NimbrelProtocol/Models/LimitPolicy.hpp"

#include <algorithm>

#include "NimbrelProtocol/Models/MacScope.hpp"

namespace nimbrel {

namespace LimitPolicy {

// Work in progress outranks an old limit stop in the transcript. A rate limit that is not the last
// entry counts only when the chat has also failed.
bool isStoppedOnLimit(const SessionStatus& chat) {
  if (chat.activity == SessionStatus::Activity::working) return false;
  if (chat.tail.last == TranscriptTail::Last::rateLimited) return true;
  return chat.activity == SessionStatus::Activity::failed && chat.tail.lastRateLimit.has_value();
}

// The result is empty when the chosen source has no date; an account window is not swapped for the
// other one.
std::optional<Date> resetAt(const SessionStatus& chat,
                            const std::optional<AccountStatus>& account) {
  if (chat.tail.lastRateLimit && chat.tail.lastRateLimit->resetsAt) {
    return chat.tail.lastRateLimit->resetsAt;
  }
  if (!account) return std::nullopt;
  if (account->limitedUntil) return account->limitedUntil;
  return account->limitKind == LimitKind::weekly ? account->weekly.resetsAt
                                                 : account->fiveHour.resetsAt;
}

bool hasRoom(const AccountStatus& account, Date now) {
  // A limited account without an end date counts as limited for good, through distantFuture. One
  // whose limit ends exactly at now passes on to the percentages.
  if (account.state == AccountState::limited &&
      account.limitedUntil.value_or(Date::distantFuture()) > now) {
    return false;
  }
  // The negated comparison turns away 100 and also NaN, while an unknown percentage does not rule
  // the account out.
  if (account.fiveHour.percent && !(*account.fiveHour.percent < 100)) return false;
  if (account.weekly.percent && !(*account.weekly.percent < 100)) return false;
  return true;
}

std::optional<RetryItem> retryItem(const SessionStatus& chat, const Snapshot& snapshot) {
  // Walks from the back, so the latest entry wins; items in other states are passed over and an
  // older waiting one can still be found.
  for (auto it = snapshot.queue.rbegin(); it != snapshot.queue.rend(); ++it) {
    if (it->sessionId == chat.info.id &&
        (it->status == RetryItem::Status::waiting || it->status == RetryItem::Status::failed)) {
      return *it;
    }
  }
  return std::nullopt;
}

std::vector<ContinueTarget> continueTargets(const SessionStatus& chat, const Snapshot& snapshot,
                                            Date now) {
  if (!chat.info.cliSessionId) return {};
  // May be empty when no account holds the chat's profile; the member check below still works
  // then.
  const auto own = snapshot.account(chat.info.profileId);
  const auto mac = MacScope::mac(chat.info.id);
  std::vector<ContinueTarget> targets;
  for (const auto& account : snapshot.accounts) {
    const auto& members = account.memberProfileIds;
    if (own && own->profile.id == account.profile.id) continue;
    if (std::find(members.begin(), members.end(), chat.info.profileId) != members.end()) continue;
    // Two ids without a Mac key compare equal here, so unscoped accounts match unscoped chats.
    if (MacScope::mac(account.profile.id) != mac) continue;
    // The same account can appear under another profile; moving there would meet the same limit.
    // Unknown uuids prove nothing, so such accounts stay in.
    if (own && own->accountUuid && account.accountUuid &&
        *own->accountUuid == *account.accountUuid) {
      continue;
    }
    if (!hasRoom(account, now)) continue;
    // The account's own profile is tried before its members, and the first terminal profile takes
    // the chat. An account with none is skipped.
    std::vector<std::string> candidates{account.profile.id};
    candidates.insert(candidates.end(), members.begin(), members.end());
    auto terminal = std::find_if(candidates.begin(), candidates.end(),
                                 [](const std::string& id) { return Profile::isTerminalId(id); });
    if (terminal == candidates.end()) continue;
    targets.push_back(ContinueTarget{*terminal, account.profile.name, account.fiveHour.percent});
  }
  // Usage of 40, unknown and 10 sorts as unknown, 10, 40. hasRoom has already dropped NaN, which
  // would break this ordering.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const ContinueTarget& a, const ContinueTarget& b) {
                     const double pa = a.fiveHour.value_or(0), pb = b.fiveHour.value_or(0);
                     if (pa != pb) return pa < pb;
                     return a.accountName < b.accountName;
                   });
  return targets;
}

std::vector<LimitAction> actions(const SessionStatus& chat, const Snapshot& snapshot, Date now) {
  if (!isStoppedOnLimit(chat)) return {};
  std::vector<LimitAction> result{LimitAction::continueNow};
  if (!continueTargets(chat, snapshot, now).empty()) result.push_back(LimitAction::otherAccount);
  const bool scheduled =
      std::any_of(snapshot.scheduled.begin(), snapshot.scheduled.end(),
                  [&](const ScheduledContinue& entry) { return entry.chatId == chat.info.id; });
  const auto reset = resetAt(chat, snapshot.account(chat.info.profileId));
  // An existing schedule keeps this action listed even when the reset is unknown or already past.
  if (scheduled || (reset && *reset > now)) result.push_back(LimitAction::waitForReset);
  if (retryItem(chat, snapshot)) result.push_back(LimitAction::retryNow);
  result.push_back(LimitAction::openOnMac);
  return result;
}

}  // namespace LimitPolicy

namespace ComposerPolicy {

std::string_view reason(Block block) {
  switch (block) {
    case Block::unknownChat:
      return "This chat isn't listed on the Mac any more";
    case Block::prompt:
      return "Answer the prompt above to go on";
    case Block::waitingOnMac:
      return "Claude is waiting on you on the Mac";
    case Block::limitHit:
      return "Stopped on a usage limit: pick a way to go on above";
    case Block::unreachable:
      return "Can't send to this chat from here: open it on the Mac";
    case Block::commandEnded:
      return "This terminal session has ended";
  }
  return "";
}

// The order of the checks picks the sentence shown: an open prompt hides a limit stop, and a limit
// stop hides a wait on the Mac. An empty result means that sending is allowed.
std::optional<Block> block(const std::optional<SessionStatus>& chat,
                           const std::vector<PendingPrompt>& prompts) {
  if (!chat) return Block::unknownChat;
  const SessionInfo& info = chat->info;
  if (std::any_of(prompts.begin(), prompts.end(),
                  [&](const PendingPrompt& prompt) { return prompt.chatId == info.id; })) {
    return Block::prompt;
  }
  if (LimitPolicy::isStoppedOnLimit(*chat)) return Block::limitHit;
  if (chat->activity == SessionStatus::Activity::waiting || info.hasPendingPermission) {
    return Block::waitingOnMac;
  }
  const bool openInTerminal = info.openInTerminal == true;
  // A command session has only its open terminal to receive text, so it is settled before the
  // session id can count as a way in.
  if (info.isCommand == true) {
    if (openInTerminal) return std::nullopt;
    return Block::commandEnded;
  }
  if (info.isTerminal != true && !Profile::isTerminalId(info.profileId)) return std::nullopt;
  // A closed terminal chat can still be reached through its session id.
  if (openInTerminal || info.cliSessionId) return std::nullopt;
  return Block::unreachable;
}

bool canType(const std::optional<SessionStatus>& chat, const std::vector<PendingPrompt>& prompts) {
  return !block(chat, prompts).has_value();
}

}  // namespace ComposerPolicy

}  // namespace nimbrel
