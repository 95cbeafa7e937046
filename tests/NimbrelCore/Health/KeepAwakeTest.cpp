/*
 * Checks whether the computer should be kept awake, and for which reason, from the settings, the
 * pairing, the power source and the latest snapshot. Small builders make snapshots with a single
 * chat, so a table can run through the combinations. The last test checks that each reason
 * survives being written as text and read back.
 */
#include "NimbrelCore/Health/KeepAwake.hpp"

#include <gtest/gtest.h>

namespace nimbrel::keep_awake_test {
namespace {

using Activity = SessionStatus::Activity;
using KeepAwake::Reason;

Snapshot withChat(Activity activity, std::optional<LiveWork> work = std::nullopt) {
  SessionStatus chat;
  chat.activity = activity;
  chat.work = std::move(work);
  AccountStatus account;
  account.sessions.push_back(chat);
  Snapshot snapshot;
  snapshot.accounts.push_back(account);
  return snapshot;
}

// The chat itself is idle, so whatever keeps the computer awake here must come from the prompt.
Snapshot withPrompt() {
  Snapshot snapshot = withChat(Activity::idle);
  snapshot.prompts.push_back(PendingPrompt{});
  return snapshot;
}

// The rows below fill these fields by position, and five bools in a row convert silently, so the
// order matters.
struct Case {
  const char* name;
  bool paired;
  bool onAC;
  bool whenPaired;
  bool onlyOnAC;
  bool whileChats;
  std::optional<Snapshot> snapshot;
  std::optional<Reason> expected;
};

TEST(KeepAwake, DecidesInOrderPairedThenChats) {
  const Snapshot working = withChat(Activity::working);
  const Snapshot idle = withChat(Activity::idle);
  // Without pairing there is no reason at all, even with a working chat. The limit to mains power
  // holds for the paired reason alone: on battery that reason drops out and a working chat can
  // still give the other one.
  const Case cases[] = {
      {"not paired, everything on", false, true, true, false, true, working, std::nullopt},
      {"paired on mains", true, true, true, true, true, idle, Reason::paired},
      {"paired on battery, only on mains off", true, false, true, false, false, idle,
       Reason::paired},
      {"battery falls through to a working chat", true, false, true, true, true, working,
       Reason::chatsRunning},
      {"battery falls through, nothing running", true, false, true, true, true, idle, std::nullopt},
      {"a waiting prompt keeps it awake", true, false, false, true, true, withPrompt(),
       Reason::chatsRunning},
      {"chats rule switched off", true, true, false, true, false, working, std::nullopt},
      {"no snapshot gives no chats reason", true, true, false, true, true, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Config config;
    config.keepAwakeWhenPaired = c.whenPaired;
    config.keepAwakeOnlyOnAC = c.onlyOnAC;
    config.keepAwakeWhileChatsRun = c.whileChats;
    EXPECT_EQ(KeepAwake::reason(config, c.paired, c.onAC, c.snapshot), c.expected) << c.name;
  }
}

TEST(KeepAwake, ChatsRunOnWorkWaitingOrLiveWork) {
  LiveWork tool;
  tool.running.push_back(RunningTool{"toolu_1", "Bash", "make", Date{0}});
  EXPECT_TRUE(KeepAwake::chatsRunning(withChat(Activity::working)));
  EXPECT_TRUE(KeepAwake::chatsRunning(withChat(Activity::waiting)));
  EXPECT_TRUE(KeepAwake::chatsRunning(withChat(Activity::idle, tool)));
  EXPECT_TRUE(KeepAwake::chatsRunning(withPrompt()));
  // Live work without a running tool counts for nothing, and neither does a failed chat.
  EXPECT_FALSE(KeepAwake::chatsRunning(withChat(Activity::failed, LiveWork{})));
  EXPECT_FALSE(KeepAwake::chatsRunning(withChat(Activity::idle)));
  EXPECT_FALSE(KeepAwake::chatsRunning(Snapshot{}));
}

TEST(KeepAwake, ReasonTextsReadBackExactly) {
  for (Reason reason : {Reason::chatsRunning, Reason::paired}) {
    EXPECT_EQ(KeepAwake::reasonNamed(KeepAwake::text(reason)), reason);
  }
  EXPECT_EQ(KeepAwake::text(Reason::chatsRunning), "chatsRunning");
  EXPECT_EQ(KeepAwake::text(Reason::paired), "paired");
  // Matching is exact: another case, a shortened word or a trailing space gives no reason.
  for (const char* other : {"", "Paired", "chats", "paired "}) {
    EXPECT_EQ(KeepAwake::reasonNamed(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace nimbrel::keep_awake_test
