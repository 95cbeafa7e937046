/*
 * Tests how the chats of a snapshot become the state of the buddy. A chat gets a kind and a
 * reason, and a snapshot gets lists by kind, one urgent chat and a mood. BuddyTracker::kind and
 * BuddyTracker::chat are tried on single chats, while update takes whole snapshots and remembers
 * activities between calls, which is how it notices finished work and celebrates it. Times are set
 * relative to a fixed now, so age limits can be tested exactly at their edges.
 */
#include "NimbrelProtocol/Pet/BuddyTracker.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::buddy_tracker_test {
namespace {

using Activity = SessionStatus::Activity;
using Kind = BuddyChat::Kind;
using Last = TranscriptTail::Last;

constexpr double t0 = 1'700'000'000;
const Date now{t0};

// A larger ageSeconds means an older chat. The default of 60 is well below the 1800 s after which
// errors stop counting, so a failed chat is a recent failure unless a test says otherwise.
SessionStatus chat(const std::string& id, Activity activity, double ageSeconds = 60,
                   Last last = Last::none) {
  SessionStatus session;
  session.info.id = id;
  session.info.profileId = "default";
  session.info.title = "Chat " + id;
  session.info.lastActivityAt = now - ageSeconds;
  session.activity = activity;
  session.tail.last = last;
  return session;
}

// Works on its own copy and returns it, so calls can be nested inside a table row. The parameter
// is a plain function pointer, so only lambdas without captures fit; they can still use now, which
// is at namespace scope.
SessionStatus with(SessionStatus session, void (*change)(SessionStatus&)) {
  change(session);
  return session;
}

PendingPrompt prompt(const std::string& chatId, const std::string& summary) {
  PendingPrompt p;
  // The suffix is fixed, so two prompts for one chat have the same id and differ only in their
  // summary.
  p.id = chatId + "/toolu_1";
  p.chatId = chatId;
  p.summary = summary;
  return p;
}

// Each inner list becomes one account with its own numbered profile, so listing a chat id twice
// puts that chat under two accounts.
Snapshot snapshotOf(std::vector<std::vector<SessionStatus>> accounts,
                    std::vector<PendingPrompt> prompts = {}) {
  Snapshot snapshot;
  snapshot.at = now;
  int n = 0;
  for (auto& sessions : accounts) {
    AccountStatus account;
    account.profile.id = "profile-" + std::to_string(n++);
    account.memberProfileIds = {account.profile.id};
    account.sessions = std::move(sessions);
    snapshot.accounts.push_back(std::move(account));
  }
  snapshot.prompts = std::move(prompts);
  return snapshot;
}

// Keeps the order of the chats, so comparing ids also checks how a list is sorted.
std::vector<std::string> ids(const std::vector<BuddyChat>& chats) {
  std::vector<std::string> result;
  for (const auto& c : chats) result.push_back(c.id);
  return result;
}

TEST(BuddyTracker, KindAndReasonOfOneChat) {
  const auto permission = [](SessionStatus& s) { s.info.hasPendingPermission = true; };
  // A prompt for this chat outranks a pending permission, and a permission outranks a failure. Of
  // two prompts for the chat, the first gives the reason; the prompt for another chat is passed
  // over although it is listed before them. An empty summary is replaced by a standard sentence.
  struct Case {
    const char* name;
    SessionStatus session;
    std::vector<PendingPrompt> prompts;
    Kind kind;
    std::string reason;
  } cases[] = {
      {"prompt before permission",
       with(chat("a", Activity::idle), permission),
       {prompt("other", "No"), prompt("a", "Run ls?"), prompt("a", "Second")},
       Kind::needsYou,
       "Run ls?"},
      {"prompt without summary",
       chat("a", Activity::working),
       {prompt("a", "")},
       Kind::needsYou,
       "Asks for your answer"},
      {"permission",
       with(chat("a", Activity::failed, 10), permission),
       {},
       Kind::needsYou,
       "Asks for permission"},
      {"waiting", chat("a", Activity::waiting, 5000), {}, Kind::needsYou, "Waiting for you"},
      {"failed 1799 s ago", chat("a", Activity::failed, 1799), {}, Kind::error, "Hit an error"},
      {"failed 1800 s ago", chat("a", Activity::failed, 1800), {}, Kind::idle, "Idle"},
      {"working on a usage limit",
       chat("a", Activity::working, 10, Last::rateLimited),
       {},
       Kind::error,
       "Hit a usage limit"},
      {"working after an API error",
       chat("a", Activity::working, 10, Last::apiError),
       {},
       Kind::error,
       "API error"},
      {"idle after an API error",
       chat("a", Activity::idle, 10, Last::apiError),
       {},
       Kind::error,
       "API error"},
      {"old usage limit",
       chat("a", Activity::working, 1800, Last::rateLimited),
       {},
       Kind::working,
       "Working"},
      {"idle", chat("a", Activity::idle), {}, Kind::idle, "Idle"},
  };
  // Errors count for less than 1800 s. At 1799 s a failed chat is still an error, at 1800 s it is
  // idle, and a chat that hit a usage limit that long ago shows as working again. Waiting has no
  // such limit, as the chat of 5000 s ago shows. An error in the tail outranks both working and
  // idle.
  for (const auto& c : cases) {
    const auto [kind, reason] = BuddyTracker::kind(c.session, c.prompts, now);
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(BuddyTracker, ChatTitleSessionIdsAndTerminalRule) {
  SessionStatus session = chat("local_1", Activity::idle);
  session.info.title = "";
  session.info.cliSessionId = "cli-2";
  session.info.priorCliSessionIds = {"cli-0", "cli-1"};
  const BuddyChat made = BuddyTracker::chat(session, {}, now);
  // An empty title gets a placeholder, so the chat can still be named.
  EXPECT_EQ(made.title, "Untitled chat");
  // The chat's own id comes first, then the current CLI session, then the earlier ones in their
  // given order.
  EXPECT_EQ(made.sessionIds, (std::vector<std::string>{"local_1", "cli-2", "cli-0", "cli-1"}));

  // Without the flag, the profile id decides: it must be terminal or start with terminal and a
  // colon, after any prefix that runs from \x1f to \x1e. For the default profile the flag decides.
  // In the literals, a hex escape ends at the first character that is no hex digit, here m and t;
  // a letter from a to f would become part of it.
  struct Case {
    std::string profileId;
    std::optional<bool> isTerminal;
    bool expected;
  } cases[] = {
      {"terminal", std::nullopt, true},
      {"terminal:work", std::nullopt, true},
      {"\x1fmac-2\x1eterminal:work", std::nullopt, true},
      {"\x1fmac-2\x1eterminal", std::nullopt, true},
      {"terminalx", std::nullopt, false},
      {"default", true, true},
      {"default", false, false},
  };
  // The session is reused, so both fields are set in every round; otherwise the flag of one row
  // would leak into the next.
  for (const auto& c : cases) {
    session.info.profileId = c.profileId;
    session.info.isTerminal = c.isTerminal;
    EXPECT_EQ(BuddyTracker::chat(session, {}, now).isTerminal, c.expected) << c.profileId;
  }
}

TEST(BuddyTracker, MoodUrgentChatAndListsOfOneSnapshot) {
  const auto archived = [](SessionStatus& s) { s.info.isArchived = true; };
  // The ignore was at now - 100, so activity at now - 99 comes 1 s after it.
  const auto activeAtIgnorePlusOne = [](SessionStatus& s) { s.info.lastActivityAt = now - 99; };
  const auto activeAtIgnorePlusOneAndHalf = [](SessionStatus& s) {
    s.info.lastActivityAt = now - 98.5;
  };
  // Maps a chat id to the moment it was ignored. An entry stops applying once the chat has been
  // active clearly later than that: 1 s is not enough, 1.5 s is.
  const std::map<std::string, Date> ignoredAtT{{"w", now - 100}, {"x", now - 100}};
  // Rows may stop early, and the lists they leave out are then empty, so such a row still checks
  // that nothing is in them. The recent list holds chats of every kind, newest first, whereas the
  // urgent chat comes from the most pressing kind and falls back to the newest chat when nothing
  // presses.
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::map<std::string, Date> ignored;
    BuddyMood mood;
    std::optional<std::string> urgent;
    std::vector<std::string> needsYou, errors, working, recent, ignoredIds;
  } cases[] = {
      {"no chats", snapshotOf({{}}), {}, BuddyMood::sleeping, std::nullopt},
      {"only idle chats: the newest is urgent",
       snapshotOf({{chat("old", Activity::idle, 500), chat("new", Activity::idle, 5)}}),
       {},
       BuddyMood::sleeping,
       "new",
       {},
       {},
       {},
       {"new", "old"}},
      {"a chat under two accounts counts once, as first listed",
       snapshotOf({{chat("x", Activity::working)}, {chat("x", Activity::waiting)}}),
       {},
       BuddyMood::busy,
       "x",
       {},
       {},
       {"x"},
       {"x"}},
      {"archived chats are in no list",
       snapshotOf({{with(chat("gone", Activity::waiting), archived), chat("a", Activity::idle)}}),
       {},
       BuddyMood::sleeping,
       "a",
       {},
       {},
       {},
       {"a"}},
      {"needing the user beats an error, an error beats work",
       snapshotOf({{chat("w", Activity::working, 1), chat("e", Activity::failed, 2)},
                   {chat("n", Activity::waiting, 3)}}),
       {},
       BuddyMood::needsYou,
       "n",
       {"n"},
       {"e"},
       {"w"},
       {"w", "e", "n"}},
      {"an error beats work",
       snapshotOf({{chat("w", Activity::working, 1), chat("e", Activity::failed, 2)}}),
       {},
       BuddyMood::error,
       "e",
       {},
       {"e"},
       {"w"},
       {"w", "e"}},
      {"ignored with activity 1 s after the ignore stays ignored",
       snapshotOf({{with(chat("w", Activity::waiting), activeAtIgnorePlusOne)}}),
       ignoredAtT,
       BuddyMood::sleeping,
       "w",
       {},
       {},
       {},
       {"w"},
       {"w"}},
      {"activity 1.5 s after the ignore counts again",
       snapshotOf({{with(chat("w", Activity::waiting), activeAtIgnorePlusOneAndHalf)}}),
       ignoredAtT,
       BuddyMood::needsYou,
       "w",
       {"w"},
       {},
       {},
       {"w"}},
      {"ignoring leaves working chats working",
       snapshotOf({{chat("x", Activity::working, 200)}}),
       ignoredAtT,
       BuddyMood::busy,
       "x",
       {},
       {},
       {"x"},
       {"x"}},
  };
  for (const auto& c : cases) {
    // A new tracker has seen no earlier snapshot, so no row can end in a celebration and the mood
    // depends on this snapshot alone.
    BuddyTracker tracker;
    const BuddyState state = tracker.update(&c.snapshot, c.ignored, now);
    EXPECT_EQ(state.mood, c.mood) << c.name;
    EXPECT_EQ(state.urgent ? std::optional(state.urgent->id) : std::nullopt, c.urgent) << c.name;
    EXPECT_EQ(ids(state.needsYou), c.needsYou) << c.name;
    EXPECT_EQ(ids(state.errors), c.errors) << c.name;
    EXPECT_EQ(ids(state.working), c.working) << c.name;
    EXPECT_EQ(ids(state.recent), c.recent) << c.name;
    EXPECT_EQ(ids(state.ignored), c.ignoredIds) << c.name;
    // The expected list is those needing the user followed by the errors, each part in its own
    // order. With n waiting and e failed it is n, e.
    EXPECT_EQ(ids(state.needsAction()), [&] {
      auto both = c.needsYou;
      both.insert(both.end(), c.errors.begin(), c.errors.end());
      return both;
    }()) << c.name;
    // Any snapshot primes the tracker, even the one without chats.
    EXPECT_TRUE(tracker.primed);
    // The id belongs to the archived chat, whose activity must not be remembered.
    EXPECT_FALSE(tracker.last.contains("gone")) << c.name;
  }
}

TEST(BuddyTracker, IgnoredChatKeepsItsKindInTheIgnoredList) {
  BuddyTracker tracker;
  const Snapshot snapshot = snapshotOf({{chat("e", Activity::failed, 100)}});
  // The ignore is at the very moment of the last activity, so it still applies.
  const BuddyState state = tracker.update(&snapshot, {{"e", now - 100}}, now);
  ASSERT_EQ(state.ignored.size(), 1u);
  EXPECT_EQ(state.ignored[0].kind, Kind::error);
  ASSERT_EQ(state.recent.size(), 1u);
  // The same chat appears twice with different kinds: the ignored list keeps the error, while the
  // recent list shows it as idle but keeps the reason.
  EXPECT_EQ(state.recent[0].kind, Kind::idle);
  EXPECT_EQ(state.recent[0].reason, "Hit an error");
}

TEST(BuddyTracker, NoSnapshotSleepsAndLeavesTheTrackerAsItWas) {
  BuddyTracker tracker;
  EXPECT_EQ(tracker.update(nullptr, {}, now), BuddyState::asleep());
  // A missing snapshot does not count as the first one, so the next real snapshot still only
  // primes the tracker.
  EXPECT_FALSE(tracker.primed);

  const Snapshot working = snapshotOf({{chat("a", Activity::working)}});
  (void)tracker.update(&working, {}, now);
  // A full copy lets the check below cover all the state that equality compares.
  const BuddyTracker before = tracker;
  EXPECT_EQ(tracker.update(nullptr, {}, now + 1), BuddyState::asleep());
  EXPECT_EQ(tracker, before);

  const Snapshot idle = snapshotOf({{chat("a", Activity::idle)}});
  // The remembered working activity has survived the gap, so the change to idle is still noticed.
  EXPECT_EQ(tracker.update(&idle, {}, now + 2).mood, BuddyMood::celebrating);
}

TEST(BuddyTracker, WorkingToIdleCelebratesForFiveSeconds) {
  // Chat b stays idle throughout, so that after the celebration there is another chat to become
  // urgent.
  const Snapshot working = snapshotOf({{chat("a", Activity::working), chat("b", Activity::idle)}});
  const Snapshot idle = snapshotOf({{chat("a", Activity::idle), chat("b", Activity::idle)}});
  const Snapshot gone = snapshotOf({{chat("b", Activity::idle)}});

  BuddyTracker tracker;
  EXPECT_EQ(tracker.update(&idle, {}, now).mood, BuddyMood::sleeping);  // first snapshot
  EXPECT_EQ(tracker.update(&working, {}, now).mood, BuddyMood::busy);

  BuddyState state = tracker.update(&idle, {}, now);
  EXPECT_EQ(state.mood, BuddyMood::celebrating);
  EXPECT_EQ(state.urgent->id, "a");
  // The end is a fixed time, counted from the update that saw the work finish.
  EXPECT_EQ(tracker.celebratingUntil, now + 5);

  state = tracker.update(&gone, {}, now + 4.9);  // no longer listed, still celebrated
  EXPECT_EQ(state.mood, BuddyMood::celebrating);
  // The snapshot no longer holds this chat, so it has to come from the tracker's own copy.
  EXPECT_EQ(state.urgent->id, "a");
  // The end is exclusive: 4.9 s is still celebrated, 5 s is not.
  state = tracker.update(&gone, {}, now + 5);
  EXPECT_EQ(state.mood, BuddyMood::sleeping);
  EXPECT_EQ(state.urgent->id, "b");
  EXPECT_EQ(tracker.celebrated->id, "a");  // replaced only, never cleared
}

TEST(BuddyTracker, CelebrationGivesWayAndSkipsFailures) {
  const Snapshot working = snapshotOf({{chat("a", Activity::working), chat("b", Activity::idle)}});
  // In the first two rows a celebration starts but a more pressing mood hides it, so mood and
  // celebrates are checked apart. Going from working to failed starts none.
  struct Case {
    const char* name;
    Snapshot next;
    BuddyMood mood;
    bool celebrates;
  } cases[] = {
      {"another chat waits",
       snapshotOf({{chat("a", Activity::idle), chat("b", Activity::waiting)}}), BuddyMood::needsYou,
       true},
      {"another chat failed",
       snapshotOf({{chat("a", Activity::idle), chat("b", Activity::failed)}}), BuddyMood::error,
       true},
      {"working to failed", snapshotOf({{chat("a", Activity::failed), chat("b", Activity::idle)}}),
       BuddyMood::error, false},
      {"first snapshot", {}, BuddyMood::sleeping, false},
  };
  for (const auto& c : cases) {
    BuddyTracker tracker;
    // The branch depends on the text of the name, so renaming that row would send its empty
    // snapshot through the other branch.
    if (std::string(c.name) == "first snapshot") {
      const Snapshot idle = snapshotOf({{chat("a", Activity::idle)}});
      tracker.last = {{"a", Activity::working}};  // even a remembered activity is not enough
      EXPECT_EQ(tracker.update(&idle, {}, now).mood, c.mood) << c.name;
    } else {
      (void)tracker.update(&working, {}, now);
      EXPECT_EQ(tracker.update(&c.next, {}, now + 1).mood, c.mood) << c.name;
    }
    // The end time tells whether a celebration was started, even where the mood shows something
    // else.
    EXPECT_EQ(tracker.celebratingUntil > now, c.celebrates) << c.name;
  }
}

TEST(BuddyTracker, RecentHoldsTwelveOtherListsAreNotCapped) {
  std::vector<SessionStatus> chats;
  // Chat c0 is active right now and c12 was active 12 s ago, so c12 is the one that drops out of
  // the recent list.
  for (int i = 0; i < 13; ++i) chats.push_back(chat("c" + std::to_string(i), Activity::working, i));
  const Snapshot snapshot = snapshotOf({chats});
  BuddyTracker tracker;
  const BuddyState state = tracker.update(&snapshot, {}, now);
  EXPECT_EQ(state.recent.size(), 12u);
  EXPECT_EQ(state.recent.front().id, "c0");
  // The cap applies to the recent list alone, so the work on c12 is still reported here.
  EXPECT_EQ(state.working.size(), 13u);
}

}  // namespace
}  // namespace nimbrel::buddy_tracker_test
