/*
 * Tests how snapshots from several Macs are kept apart and then joined into one. Scoping marks the
 * ids in a snapshot with its Mac's key, and merging afterwards combines the lists, flags, times
 * and health levels. The order matters: scoping has to come before merging, or equal ids from two
 * Macs meet, as the drafts in the list test show. The snapshots come from shared fixtures and are
 * adjusted in place, and expected ids are written with a local helper.
 */
#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/MacScope.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "SnapshotFixtures.hpp"

namespace nimbrel::multi_mac_snapshot_test {
namespace {

using namespace nimbrel::testing;

// Spells out the mark by hand instead of calling MacScope, so the expected values don't depend on
// that class.
std::string onMac2(const std::string& id) {
  return std::string("\x1f") + "m2" + "\x1e" + id;
}

// The first key wins: a snapshot scoped to m2 comes back equal when scoped to m2 again or to m3,
// so repeating the step does not nest marks.
TEST(MultiMacSnapshot, ScopingWithoutKeyOrTwiceChangesNothing) {
  const Snapshot snapshot = populatedSnapshot();
  EXPECT_EQ(snapshot.scoped(std::nullopt), snapshot);
  EXPECT_EQ(snapshot.scoped(""), snapshot);
  const Snapshot once = snapshot.scoped("m2");
  EXPECT_NE(once, snapshot);
  EXPECT_EQ(once.scoped("m2"), once);
  EXPECT_EQ(once.scoped("m3"), once);
  EXPECT_EQ(emptySnapshot().scoped("m2"), emptySnapshot());
}

TEST(MultiMacSnapshot, ScopingTouchesExactlyTheIdsThatCanCollide) {
  const Snapshot plain = populatedSnapshot();
  const Snapshot s = plain.scoped("m2");
  const auto& account = s.accounts[0];
  const auto& chat = account.sessions[0].info;
  const auto& move = s.moves[0];
  // Composite ids show where the mark goes. A location id is joined from a marked profile, a
  // marked account and a plain organisation, so it holds two marks, while a chat's acct/org is one
  // id with one mark. A queue id gets its mark from the chat id, with the time suffix after it.
  // Names, titles, the folder, the email, the pending edit's id and the alsoOpenIn entry stay
  // plain, and absent ids stay absent instead of becoming a bare mark.
  struct Case {
    const char* what;
    std::optional<std::string> got;
    std::optional<std::string> expected;
  } cases[] = {
      {"account profile", account.profile.id, onMac2("work")},
      {"account member", account.memberProfileIds[2], onMac2("terminal")},
      {"account uuid", account.accountUuid, onMac2("acct-1")},
      {"account elsewhere", account.alsoOpenIn[0], "Default"},
      {"absent account uuid", s.accounts[1].accountUuid, std::nullopt},
      {"chat id", chat.id, onMac2("local_1")},
      {"chat session", chat.cliSessionId, onMac2("cli-1")},
      {"chat prior session", chat.priorCliSessionIds[0], onMac2("cli-0")},
      {"chat profile", chat.profileId, onMac2("work")},
      {"chat account", chat.accountUuid, onMac2("acct/org")},
      {"chat edit note", chat.pendingEdit->id, "edit-1"},
      {"chat title", chat.title, "Chat local_1"},
      {"chat folder", chat.folder, "acct/org"},
      {"absent chat session", account.sessions[1].info.cliSessionId, std::nullopt},
      {"queue chat", s.queue[0].sessionId, onMac2("local_1")},
      {"queue profile", s.queue[0].profileId, onMac2("work")},
      {"queue id", s.queue[0].id(), onMac2("local_1") + "@1700000000"},
      {"move id", move.id, onMac2("mv-1700000000-abcd")},
      {"move chat", move.sessionId, onMac2("local_1")},
      {"move from profile", move.from.profileId, onMac2("work")},
      {"move to account", move.to.accountUuid, onMac2("acct")},
      {"move to organisation", move.to.orgUuid, "org"},
      {"move undo", move.undoOf, onMac2("mv-1699999999-ffff")},
      {"location id", s.locations[0].id(), onMac2("work") + "/" + onMac2("acct") + "/org"},
      {"location label", s.locations[0].label, "work"},
      {"profile", s.profiles[1].id, onMac2("default")},
      {"profile name", s.profiles[1].name, "Name of default"},
      {"prompt id", s.prompts[0].id, onMac2("p1")},
      {"prompt chat", s.prompts[0].chatId, onMac2("chat-p1")},
      {"prompt profile", s.prompts[0].profileId, onMac2("work")},
      {"reply id", s.replies[0].id, onMac2("r1")},
      {"reply chat", s.replies[0].chatId, onMac2("local_1")},
      {"draft key", s.drafts.begin()->first, onMac2("local_1")},
      {"hidden account", s.hiddenAccounts[0].id, onMac2("acct-9")},
      {"scheduled chat", s.scheduled[0].chatId, onMac2("local_1")},
      {"scheduled profile", s.scheduled[0].profileId, onMac2("work")},
      {"new-chat directory", s.newChat->cliDirs[0].id, onMac2("terminal")},
      {"new-chat account", s.newChat->cliDirs[0].accountUuid, onMac2("acct-1")},
      {"new-chat email", s.newChat->cliDirs[0].email, "a@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // Scoping renames the key under which a draft is kept but leaves the draft itself alone.
  EXPECT_EQ(s.drafts.begin()->second, plain.drafts.begin()->second);
  EXPECT_EQ(s.systemLevel, plain.systemLevel);
  EXPECT_EQ(s.at, plain.at);
}

// Scoping turns the plain key c into the one that is already marked, and the result holds one
// entry for it. Which of the two drafts stays is left open here.
TEST(MultiMacSnapshot, DraftKeysThatMeetKeepOneDraft) {
  Snapshot snapshot = emptySnapshot();
  snapshot.drafts = {{"c", ChatDraft{"plain", ChatDraft::Source::phone, Date{t0}}},
                     {onMac2("c"), ChatDraft{"scoped", ChatDraft::Source::phone, Date{t0}}}};
  const auto scoped = snapshot.scoped("m2");
  ASSERT_EQ(scoped.drafts.size(), 1u);
  EXPECT_EQ(scoped.drafts.begin()->first, onMac2("c"));
}

// Merging nothing yields no snapshot. Merging a single one still orders its accounts, with the
// running one first, but leaves the prompts as they came, here the later before the earlier.
TEST(MultiMacSnapshot, MergingNothingOrOne) {
  EXPECT_FALSE(Snapshot::merged({}));
  Snapshot one = emptySnapshot();
  one.accounts = {accountFor("idle"), accountFor("busy")};
  one.accounts[1].running = true;
  one.prompts = {promptIn("late", "idle", t0 + 10), promptIn("early", "idle", t0)};
  auto merged = Snapshot::merged({one});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, one.ordered());
  EXPECT_EQ(merged->accounts[0].id(), "busy");
  EXPECT_EQ(merged->prompts, one.prompts);
}

// The merged time is the later of the two. One scanning Mac is enough to set scanning, whereas
// engineOwner needs both. The more severe level wins, critical over warn and warn over ok; an
// absent level gives way to a present one and remains only when both are absent.
TEST(MultiMacSnapshot, MergingJoinsFlagsTimesAndHealth) {
  using Level = std::optional<HealthLevel>;
  struct Case {
    double at1, at2;
    bool owner1, owner2, scanning1, scanning2;
    Level level1, level2;
    double at;
    bool owner, scanning;
    Level level;
  } cases[] = {
      {t0,
       t0 + 5,
       true,
       false,
       false,
       true,
       HealthLevel::warn,
       {},
       t0 + 5,
       false,
       true,
       HealthLevel::warn},
      {t0 + 5,
       t0,
       true,
       true,
       false,
       false,
       {},
       HealthLevel::warn,
       t0 + 5,
       true,
       false,
       HealthLevel::warn},
      {t0, t0, false, true, true, false, HealthLevel::critical, HealthLevel::warn, t0, false, true,
       HealthLevel::critical},
      {t0, t0, true, true, false, false, HealthLevel::ok, HealthLevel::warn, t0, true, false,
       HealthLevel::warn},
      {t0, t0, true, true, false, false, {}, {}, t0, true, false, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Snapshot first = emptySnapshot(c.at1), second = emptySnapshot(c.at2);
    first.engineOwner = c.owner1;
    second.engineOwner = c.owner2;
    first.scanning = c.scanning1;
    second.scanning = c.scanning2;
    first.systemLevel = c.level1;
    second.systemLevel = c.level2;
    auto merged = Snapshot::merged({first, second});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->at, Date{c.at}) << "case " << i;
    EXPECT_EQ(merged->engineOwner, c.owner) << "case " << i;
    EXPECT_EQ(merged->scanning, c.scanning) << "case " << i;
    EXPECT_EQ(merged->systemLevel, c.level) << "case " << i;
  }
}

TEST(MultiMacSnapshot, MergingGathersListsInOneOrder) {
  Snapshot mac1 = emptySnapshot(t0);
  mac1.accounts = {accountFor("old")};
  mac1.accounts[0].lastActiveAt = Date{t0 - 2 * day};
  mac1.profiles = {profileFor("old")};
  mac1.locations = {locationOf("old")};
  mac1.prompts = {promptIn("p1", "old", t0 + 10), promptIn("p2", "old", t0)};
  mac1.queue = {queuedIn("q1", "old")};
  mac1.replies = {replyTo("r1", "c1")};
  mac1.drafts = {{"same", ChatDraft{"first", ChatDraft::Source::phone, Date{t0}}}};

  Snapshot mac2 = emptySnapshot(t0 + 1);
  mac2.accounts = {accountFor("busy")};
  mac2.accounts[0].running = true;
  mac2.profiles = {profileFor("busy")};
  mac2.locations = {locationOf("busy")};
  mac2.prompts = {promptIn("p3", "busy", t0)};
  mac2.queue = {queuedIn("q2", "busy")};
  mac2.replies = {replyTo("r2", "c2")};
  mac2.drafts = {{"same", ChatDraft{"second", ChatDraft::Source::phone, Date{t0}}},
                 {"other", ChatDraft{"third", ChatDraft::Source::phone, Date{t0}}}};

  // Just the second snapshot is scoped, so its draft keys no longer meet the first's: same, the
  // marked same and the marked other make three entries.
  auto merged = Snapshot::merged({mac1, mac2.scoped("m2")});
  ASSERT_TRUE(merged);
  // Gathers ids alone, so order can be compared without spelling out whole elements. Locations and
  // queue entries go by the profile and chat ids they refer to.
  std::vector<std::string> accounts, profiles, locations, prompts, queue, replies;
  for (const auto& a : merged->accounts) accounts.push_back(a.id());
  for (const auto& p : merged->profiles) profiles.push_back(p.id);
  for (const auto& l : merged->locations) locations.push_back(l.profileId);
  for (const auto& p : merged->prompts) prompts.push_back(p.id);
  for (const auto& q : merged->queue) queue.push_back(q.sessionId);
  for (const auto& r : merged->replies) replies.push_back(r.id);
  using Ids = std::vector<std::string>;
  // The running account leads although its Mac comes second in the list, and profiles and
  // locations take the same order. Prompts go by time across both Macs: p2 and p3 at t0, then p1
  // at t0 + 10.
  EXPECT_EQ(accounts, (Ids{onMac2("busy"), "old"}));
  EXPECT_EQ(profiles, (Ids{onMac2("busy"), "old"}));
  EXPECT_EQ(locations, (Ids{onMac2("busy"), "old"}));
  EXPECT_EQ(prompts, (Ids{"p2", onMac2("p3"), "p1"}));  // equal times keep Mac order
  EXPECT_EQ(queue, (Ids{"q1", onMac2("q2")}));          // never reordered
  EXPECT_EQ(replies, (Ids{"r1", onMac2("r2")}));
  EXPECT_EQ(merged->drafts.size(), 3u);
  EXPECT_EQ(merged->at, Date{t0 + 1});

  // Unscoped, two Macs' drafts under one key: the earlier snapshot's stays.
  auto plain = Snapshot::merged({mac1, mac2});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->drafts.at("same").text, "first");
  EXPECT_EQ(plain->drafts.at("other").text, "third");
}

TEST(MultiMacSnapshot, MergingNewChatSupport) {
  NewChatSupport a;
  a.cliDirs = {CLIDir{"terminal", "Terminal", std::nullopt, std::nullopt}};
  a.terminalApp = TerminalApp::tmux;
  a.attachmentMaxBytes = 10;
  NewChatSupport b;
  b.cliFound = true;
  b.cliDirs = {CLIDir{onMac2("terminal"), "Terminal", "u", std::nullopt}};
  b.terminalApp = TerminalApp::iterm2;
  b.runCommandAllowed = true;
  b.shellSessions = true;
  // In the expected join cliFound is set because one Mac has it, and directories are appended in
  // Mac order. The other members stay as in the first snapshot: tmux and 10 are kept, and b's true
  // for runCommandAllowed and shellSessions is not taken over.
  NewChatSupport both = a;
  both.cliFound = true;
  both.cliDirs = {a.cliDirs[0], b.cliDirs[0]};
  // Support present on one side alone is carried over unchanged, whichever side has it.
  struct Case {
    std::optional<NewChatSupport> first, second, merged;
  } cases[] = {{{}, {}, {}}, {a, {}, a}, {{}, b, b}, {a, b, both}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    Snapshot first = emptySnapshot(), second = emptySnapshot();
    first.newChat = cases[i].first;
    second.newChat = cases[i].second;
    EXPECT_EQ(Snapshot::merged({first, second})->newChat, cases[i].merged) << "case " << i;
  }
}

}  // namespace
}  // namespace nimbrel::multi_mac_snapshot_test
