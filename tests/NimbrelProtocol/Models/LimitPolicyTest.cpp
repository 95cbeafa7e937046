/*
 * Checks what a chat stopped on a usage limit can do next, and when its composer is blocked. Two
 * builders make chats and accounts with only the fields the rules look at. The tests go from the
 * basic questions, whether a chat is stopped, when its limit resets and whether an account has
 * room, to the lists built on them: accounts to continue with, and actions in a fixed order. The
 * last test covers ComposerPolicy, where several reasons can hold at once and the first rule wins.
 */
#include "NimbrelProtocol/Models/LimitPolicy.hpp"

#include <gtest/gtest.h>

namespace nimbrel::limit_policy_test {
namespace {

using Activity = SessionStatus::Activity;
using Last = TranscriptTail::Last;
// A fixed time passed to the policy calls, so results don't depend on the clock.
constexpr double now = 1'800'000'000;

// Builds a chat in profile "default" with a session id, which tests clear when they need a chat
// without one. With hasStop it gets a rate limit hit from a minute before now; resetsAt is used
// only then. The id "local_a" is what queue items, prompts and scheduled continues must name to
// belong to this chat.
SessionStatus chatOf(Activity activity, Last last, bool hasStop,
                     std::optional<double> resetsAt = {}) {
  SessionStatus chat;
  chat.info.id = "local_a";
  chat.info.profileId = "default";
  chat.info.cliSessionId = "0b5e6c1e-1111-4222-8333-944445555666";
  chat.activity = activity;
  chat.tail.last = last;
  if (hasStop) {
    RateLimitHit hit;
    hit.at = Date{now - 60};
    if (resetsAt) hit.resetsAt = Date{*resetsAt};
    chat.tail.lastRateLimit = hit;
  }
  return chat;
}

// The first window's percentage stays unset when it isn't given, which means unknown use, not
// zero. Tests set weekly figures and reset times themselves.
AccountStatus accountOf(std::string id, std::string name, std::vector<std::string> members,
                        std::optional<double> fiveHour = {}) {
  AccountStatus account;
  account.profile.id = std::move(id);
  account.profile.name = std::move(name);
  account.memberProfileIds = std::move(members);
  account.state = AccountState::free;
  account.fiveHour.percent = fiveHour;
  return account;
}

TEST(LimitPolicy, StoppedOnLimitAndResetAt) {
  // Columns are activity, last transcript entry, whether a hit is recorded, and the expected
  // answer. A working chat doesn't count as stopped. A last entry of rateLimited is enough without
  // a hit, an apiError needs one, and a finished reply isn't a stop even when a hit is on record.
  const std::vector<std::tuple<Activity, Last, bool, bool>> table{
      {Activity::working, Last::rateLimited, true, false},
      {Activity::idle, Last::rateLimited, true, true},
      {Activity::waiting, Last::rateLimited, false, true},
      {Activity::failed, Last::apiError, true, true},
      {Activity::failed, Last::apiError, false, false},
      {Activity::idle, Last::assistantDone, true, false},
  };
  for (const auto& [activity, last, stop, expected] : table) {
    EXPECT_EQ(LimitPolicy::isStoppedOnLimit(chatOf(activity, last, stop)), expected);
  }

  auto account = accountOf("default", "Main", {"default"});
  account.fiveHour.resetsAt = Date{now + 300};
  account.weekly.resetsAt = Date{now + 9000};
  // The chat's own reset time, now + 50, wins over the account's windows. The steps below take it
  // away and change the account bit by bit: the five-hour window gives now + 300, limit kind
  // weekly switches to now + 9000, and limitedUntil then overrides both with now + 77.
  EXPECT_EQ(
      LimitPolicy::resetAt(chatOf(Activity::idle, Last::rateLimited, true, now + 50), account),
      Date{now + 50});
  EXPECT_EQ(LimitPolicy::resetAt(chatOf(Activity::idle, Last::rateLimited, true), account),
            Date{now + 300});
  account.limitKind = LimitKind::weekly;
  EXPECT_EQ(LimitPolicy::resetAt(chatOf(Activity::idle, Last::rateLimited, true), account),
            Date{now + 9000});
  account.limitedUntil = Date{now + 77};
  EXPECT_EQ(LimitPolicy::resetAt(chatOf(Activity::idle, Last::rateLimited, true), account),
            Date{now + 77});
  // Without a time on the hit and without an account there is nothing to derive a reset from.
  EXPECT_EQ(LimitPolicy::resetAt(chatOf(Activity::idle, Last::rateLimited, true), std::nullopt),
            std::nullopt);
}

TEST(LimitPolicy, RoomAndContinueTargets) {
  auto limited = accountOf("a", "A", {"a"}, 50);
  limited.state = AccountState::limited;
  limited.weekly.percent = 80;
  // The limit ended a second ago, so the account has room although its state still says limited.
  // Once the end time is removed, that same state means no room.
  limited.limitedUntil = Date{now - 1};
  EXPECT_TRUE(LimitPolicy::hasRoom(limited, Date{now}));
  limited.limitedUntil.reset();
  EXPECT_FALSE(LimitPolicy::hasRoom(limited, Date{now}));
  EXPECT_FALSE(LimitPolicy::hasRoom(accountOf("b", "B", {"b"}, 100), Date{now}));
  auto weeklyFull = accountOf("c", "C", {"c"});
  // One full window is enough to rule an account out, even when the use of the other is unknown.
  weeklyFull.weekly.percent = 100;
  EXPECT_FALSE(LimitPolicy::hasRoom(weeklyFull, Date{now}));

  Snapshot snapshot;
  // Besides usable accounts, the list holds ones that must not be offered: the chat's own, one
  // without a terminal profile, one at 100 percent, and one whose member id contains "terminal:x"
  // but doesn't begin with it.
  snapshot.accounts = {accountOf("default", "Own", {"default"}),
                       accountOf("p40", "Forty", {"p40", "terminal:forty"}, 40),
                       accountOf("pnone", "None", {"pnone", "terminal"}),
                       accountOf("p10", "Ten", {"p10", "terminal:ten"}, 10),
                       accountOf("work", "Work", {"terminal:work"}, 25),
                       accountOf("home", "Home", {"terminal:home"}, 25),
                       accountOf("desk", "DesktopOnly", {"desk"}, 1),
                       accountOf("full", "Full", {"terminal:full"}, 100),
                       accountOf("\x1fmac2\x1eterminal:x", "OtherMac", {"\x1fmac2\x1eterminal:x"})};
  std::vector<std::string> order;
  const auto chat = chatOf(Activity::idle, Last::rateLimited, true);
  for (const auto& target : LimitPolicy::continueTargets(chat, snapshot, Date{now})) {
    order.push_back(target.accountName + "=" + target.profileId);
  }
  // The unknown percentage comes first, then 10, 25, 25 and 40. Home precedes Work in the tie at
  // 25, the reverse of their order in the snapshot. Each target names the account's terminal
  // profile, not its own id: Forty gives "terminal:forty", not "p40".
  EXPECT_EQ(order,
            (std::vector<std::string>{"None=terminal", "Ten=terminal:ten", "Home=terminal:home",
                                      "Work=terminal:work", "Forty=terminal:forty"}));
  // Without a session id there is nothing to continue under another account, so otherAccount
  // disappears from the actions as well. Waiting isn't offered either, as no reset time is known.
  auto noSession = chat;
  noSession.info.cliSessionId.reset();
  EXPECT_TRUE(LimitPolicy::continueTargets(noSession, snapshot, Date{now}).empty());
  EXPECT_EQ(LimitPolicy::actions(noSession, snapshot, Date{now}),
            (std::vector<LimitAction>{LimitAction::continueNow, LimitAction::openOnMac}));
}

TEST(LimitPolicy, ActionsInTheirFixedOrder) {
  Snapshot snapshot;
  snapshot.accounts = {accountOf("default", "Own", {"default"}),
                       accountOf("t", "T", {"terminal:t"}, 5)};
  // Set up so that every action applies: the reset time brings waitForReset, the failed queue item
  // retryNow, and account T otherAccount.
  auto chat = chatOf(Activity::failed, Last::apiError, true, now + 100);
  RetryItem done, failed;
  done.sessionId = failed.sessionId = "local_a";
  done.status = RetryItem::Status::done;
  failed.status = RetryItem::Status::failed;
  snapshot.queue = {failed, done};
  EXPECT_EQ(LimitPolicy::actions(chat, snapshot, Date{now}),
            (std::vector<LimitAction>{LimitAction::continueNow, LimitAction::otherAccount,
                                      LimitAction::waitForReset, LimitAction::retryNow,
                                      LimitAction::openOnMac}));
  // Both queue items belong to this chat; the failed one must be returned, not the finished one.
  EXPECT_EQ(LimitPolicy::retryItem(chat, snapshot)->status, RetryItem::Status::failed);
  // A scheduled continue offers waiting even without a known reset.
  auto unknownReset = chatOf(Activity::idle, Last::rateLimited, true);
  // Removing the queue and the second account takes away retryNow and otherAccount, which leaves
  // the two actions that need neither.
  snapshot.queue.clear();
  snapshot.accounts.pop_back();
  EXPECT_EQ(LimitPolicy::actions(unknownReset, snapshot, Date{now}),
            (std::vector<LimitAction>{LimitAction::continueNow, LimitAction::openOnMac}));
  ScheduledContinue scheduled;
  scheduled.chatId = "local_a";
  snapshot.scheduled = {scheduled};
  EXPECT_EQ(LimitPolicy::actions(unknownReset, snapshot, Date{now}),
            (std::vector<LimitAction>{LimitAction::continueNow, LimitAction::waitForReset,
                                      LimitAction::openOnMac}));
  // A working chat gets no actions, even with a hit on record and a continue scheduled.
  EXPECT_TRUE(
      LimitPolicy::actions(chatOf(Activity::working, Last::rateLimited, true), snapshot, Date{now})
          .empty());
  EXPECT_EQ(json::rawValue(LimitAction::waitForReset), "waitForReset");
  EXPECT_EQ(json::fromRaw<LimitAction>("later"), std::nullopt);
}

TEST(ComposerPolicy, FirstRuleThatApplies) {
  PendingPrompt prompt;
  prompt.chatId = "local_a";
  auto limited = chatOf(Activity::idle, Last::rateLimited, true);
  auto waiting = chatOf(Activity::waiting, Last::assistantTool, false);
  auto permission = chatOf(Activity::idle, Last::assistantDone, false);
  permission.info.hasPendingPermission = true;
  auto command = chatOf(Activity::idle, Last::assistantDone, false);
  command.info.isCommand = true;
  // Differs from the ended command only in being open in a terminal, which is enough to allow
  // typing.
  auto openCommand = command;
  openCommand.info.openInTerminal = true;
  auto terminal = chatOf(Activity::idle, Last::assistantDone, false);
  // Same missing session id as the desktop chat below, but in a terminal profile. That makes this
  // chat unreachable, while the desktop one can still be typed to.
  terminal.info.profileId = "terminal:work";
  terminal.info.cliSessionId.reset();
  auto terminalWithSession = terminal;
  terminalWithSession.info.cliSessionId = "x";
  auto desktop = chatOf(Activity::idle, Last::assistantDone, false);
  desktop.info.cliSessionId.reset();
  using Block = ComposerPolicy::Block;
  // Columns are the chat, the pending prompts and the expected block, where no value means typing
  // is allowed. The limited chat appears twice to show precedence: with a prompt pending the block
  // is prompt, without one it is limitHit.
  const std::vector<
      std::tuple<std::optional<SessionStatus>, std::vector<PendingPrompt>, std::optional<Block>>>
      table{
          {std::nullopt, {}, Block::unknownChat},  {limited, {prompt}, Block::prompt},
          {limited, {}, Block::limitHit},          {waiting, {}, Block::waitingOnMac},
          {permission, {}, Block::waitingOnMac},   {command, {}, Block::commandEnded},
          {openCommand, {}, std::nullopt},         {terminal, {}, Block::unreachable},
          {terminalWithSession, {}, std::nullopt}, {desktop, {}, std::nullopt},
      };
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [chat, prompts, expected] = table[i];
    EXPECT_EQ(ComposerPolicy::block(chat, prompts), expected) << i;
    // canType must agree with block on every row, so the two can't drift apart.
    EXPECT_EQ(ComposerPolicy::canType(chat, prompts), !expected.has_value()) << i;
  }
  EXPECT_EQ(ComposerPolicy::reason(Block::limitHit),
            "Stopped on a usage limit: pick a way to go on above");
  EXPECT_EQ(ComposerPolicy::reason(Block::unreachable),
            "Can't send to this chat from here: open it on the Mac");
}

}  // namespace
}  // namespace nimbrel::limit_policy_test
