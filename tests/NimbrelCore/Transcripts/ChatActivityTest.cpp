/*
 * Pins down how a chat's activity follows from the last entry of its transcript, the times of the
 * last writes and what is known of its run. activity() gives the first answer, liveActivity() may
 * turn an idle one into working, and deadlines() lists moments worth another look even if nothing
 * new is written. The activity tables measure back from one fixed moment that is passed in, so the
 * clock of the machine plays no part. The later tests cover moves between accounts, the limit
 * stops that count after such a move, and the order of the list.
 */
#include "NimbrelCore/Transcripts/ChatActivity.hpp"

#include <gtest/gtest.h>

namespace nimbrel::chat_activity_test {
namespace {

using ChatActivity::Activity;
using Last = TranscriptTail::Last;

const Date kNow{1740830400};  // 2025-03-01T12:00:00Z

// A larger argument means an older time. Fractions matter: ago(29.9) and ago(30) fall on different
// sides of a limit below.
Date ago(double seconds) {
  return kNow - seconds;
}

// Leaving out lastAt makes an entry of unknown age, which the tables expect to be treated as not
// recent.
TranscriptTail tail(Last last, std::optional<Date> lastAt = std::nullopt) {
  TranscriptTail t;
  t.last = last;
  t.lastAt = lastAt;
  return t;
}

// The rows fix the order of the rules: a limit stop comes first, then a pending permission, then
// the age of writes and entries. Age limits exclude their end, so a write is fresh at 29.9 s and
// stale at 30 s, and a prompt, tool result or tool call without an answer counts as work at 599 s
// but no longer at 600 s.
TEST(ChatActivity, ActivityFromTailWritesAndPermission) {
  struct Case {
    const char* name;
    TranscriptTail tail;
    bool pendingPermission;
    std::optional<Date> mtime;
    // This time has a longer limit than mtime. With the turn over, an mtime of ago(30) alone gives
    // idle, while ago(599) in both fields gives working.
    std::optional<Date> agentWrite;
    Activity expected;
  };
  // A write in the future has a negative age, -50 s in the row below, and so falls under the 30 s
  // limit and counts as fresh.
  const Case cases[] = {
      {"limit stop beats permission and fresh write", tail(Last::rateLimited, ago(1)), true, ago(1),
       ago(1), Activity::failed},
      {"pending permission beats a fresh write", tail(Last::assistantTool, ago(5)), true, ago(5),
       std::nullopt, Activity::waiting},
      {"written 29.9 s ago", tail(Last::assistantDone, ago(29.9)), false, ago(29.9), std::nullopt,
       Activity::working},
      {"written 30 s ago, turn over", tail(Last::assistantDone, ago(30)), false, ago(30),
       std::nullopt, Activity::idle},
      {"written in the future", tail(Last::assistantDone, ago(100)), false, kNow + 50, std::nullopt,
       Activity::working},
      {"subagent wrote 599 s ago", tail(Last::assistantDone, ago(900)), false, ago(599), ago(599),
       Activity::working},
      {"subagent wrote 600 s ago", tail(Last::assistantDone, ago(900)), false, ago(600), ago(600),
       Activity::idle},
      {"prompt 599 s old", tail(Last::userPrompt, ago(599)), false, ago(599), std::nullopt,
       Activity::working},
      {"tool result 599 s old", tail(Last::toolResult, ago(599)), false, std::nullopt, std::nullopt,
       Activity::working},
      {"tool call 10 min and 1 s old", tail(Last::assistantTool, ago(601)), false, ago(601),
       std::nullopt, Activity::idle},
      {"tool call 600 s old", tail(Last::assistantTool, ago(600)), false, std::nullopt,
       std::nullopt, Activity::idle},
      {"waiting on the model without a time", tail(Last::userPrompt), false, std::nullopt,
       std::nullopt, Activity::idle},
      {"api error a minute ago", tail(Last::apiError, ago(60)), false, ago(60), std::nullopt,
       Activity::idle},
      {"empty tail, nothing written", tail(Last::none), false, std::nullopt, std::nullopt,
       Activity::idle},
  };
  for (const auto& c : cases) {
    SessionInfo session;
    // The only field of the session that the rows vary; the rest keep their defaults.
    session.hasPendingPermission = c.pendingPermission;
    EXPECT_EQ(ChatActivity::activity(session, c.tail, c.mtime, c.agentWrite, kNow), c.expected)
        << c.name;
  }
}

// An idle chat wakes only if its last entry still calls for an answer, as a tool result does.
// After a finished turn or an API error it stays idle even when the registry says busy, and
// waiting, working and failed pass through unchanged.
TEST(ChatActivity, LiveCorrectionOnlyWakesIdleChats) {
  struct Case {
    const char* name;
    Activity activity;
    TranscriptTail tail;
    // registryBusy wakes the chat even when it is not live, and outweighs registryIdle. Without
    // it, live has to be set, registryIdle unset, and the entry dated less than 1800 s ago.
    bool live, registryIdle, registryBusy;
    Activity expected;
  };
  // 1200 s lies between the two limits: too old for the 600 s of activity(), which is how such a
  // chat came to be idle, but still within the 1800 s allowed to a live one.
  const auto result20m = tail(Last::toolResult, ago(1200));
  const Case cases[] = {
      {"live, tool result 20 min old", Activity::idle, result20m, true, false, false,
       Activity::working},
      {"live but registry idle", Activity::idle, result20m, true, true, false, Activity::idle},
      {"registry idle and busy", Activity::idle, result20m, true, true, true, Activity::working},
      {"not live, registry busy", Activity::idle, result20m, false, false, true, Activity::working},
      {"not live", Activity::idle, result20m, false, false, false, Activity::idle},
      {"live, entry 1800 s old", Activity::idle, tail(Last::toolResult, ago(1800)), true, false,
       false, Activity::idle},
      {"live, entry without time", Activity::idle, tail(Last::userPrompt), true, false, false,
       Activity::idle},
      {"turn over stays idle even when busy", Activity::idle, tail(Last::assistantDone, ago(5)),
       true, false, true, Activity::idle},
      {"api error stays idle", Activity::idle, tail(Last::apiError, ago(5)), true, false, true,
       Activity::idle},
      {"waiting unchanged", Activity::waiting, tail(Last::assistantDone, ago(5)), false, true,
       false, Activity::waiting},
      {"working unchanged", Activity::working, tail(Last::none), false, true, false,
       Activity::working},
      {"failed unchanged", Activity::failed, result20m, true, false, true, Activity::failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChatActivity::liveActivity(c.activity, c.tail, c.live, c.registryIdle, c.registryBusy,
                                         kNow),
              c.expected)
        << c.name;
  }
}

// Each deadline lies 0.05 s past its limit, so that a check made then finds the limit crossed. An
// entry from ago(2) gives ago(2) + 600.05, which is 598.05 s after kNow.
TEST(ChatActivity, DeadlinesInOrder) {
  struct Case {
    const char* name;
    TranscriptTail tail;
    std::optional<Date> mtime;
    bool live;
    // Compared in order, and the order is not by time: the 30 s deadline of the write comes first,
    // then the 600 s one of the entry, then the extra looks at a live tool call, 1 and 4 s after
    // the write and 20 and 25 s after the entry.
    std::vector<Date> expected;
  };
  // The 30 s and 600 s deadlines are left out once their limit is reached: a write exactly 30 s
  // old gives none, although ago(30) + 30.05 is still ahead. The extra looks at a live tool call
  // are listed even when past, as ago(100) + 1.05 shows, so a caller must expect times before now.
  const Case cases[] = {
      {"reply written 10 s ago",
       tail(Last::assistantDone, ago(10)),
       ago(10),
       true,
       {ago(10) + 30.05}},
      {"live tool call, everything 100 s old",
       tail(Last::assistantTool, ago(100)),
       ago(100),
       true,
       {ago(100) + 600.05, ago(100) + 1.05, ago(100) + 4.05, ago(100) + 20.05, ago(100) + 25.05}},
      {"live tool call just written",
       tail(Last::assistantTool, ago(2)),
       ago(0.5),
       true,
       {ago(0.5) + 30.05, ago(2) + 600.05, ago(0.5) + 1.05, ago(0.5) + 4.05, ago(2) + 20.05,
        ago(2) + 25.05}},
      {"tool call not live",
       tail(Last::assistantTool, ago(100)),
       ago(100),
       false,
       {ago(100) + 600.05}},
      {"live tool call without transcript write",
       tail(Last::assistantTool, ago(700)),
       std::nullopt,
       true,
       {ago(700) + 20.05, ago(700) + 25.05}},
      {"live prompt: no tool-call wake-ups",
       tail(Last::userPrompt, ago(5)),
       std::nullopt,
       true,
       {ago(5) + 600.05}},
      {"write exactly 30 s ago, turn over", tail(Last::assistantDone, ago(30)), ago(30), true, {}},
      {"nothing known", tail(Last::none), std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChatActivity::deadlines(c.tail, c.mtime, c.live, kNow), c.expected) << c.name;
  }
}

// The source profile and both organisations are fixed, so unless a test edits the result, the two
// accounts alone decide whether the move crosses accounts. toProfile is the name that arrivals()
// reports.
PendingMove move(std::string chat, std::string toProfile, std::string fromAccount,
                 std::string toAccount, std::optional<Date> finishedAt,
                 PendingMove::Status status = PendingMove::Status::done) {
  PendingMove m;
  m.sessionId = std::move(chat);
  m.status = status;
  m.finishedAt = finishedAt;
  m.from = ChatLocation("src", fromAccount, "org", "Source", "", 0);
  m.to = ChatLocation(std::move(toProfile), toAccount, "org", "Destination", "", 0);
  return m;
}

// A move counts if it is done, has a finish time, is not an undo, and changes the account or the
// organisation. Each chat keeps its latest such move: for "a", finished 500, 100 and 300 s ago,
// that is the one to p2, wherever it stands in the list.
TEST(ChatActivity, ArrivalsKeepTheLatestCrossAccountMove) {
  std::vector<PendingMove> moves = {
      move("a", "p1", "acc1", "acc2", ago(500)),
      move("a", "p2", "acc2", "acc3", ago(100)),  // later: wins
      move("a", "p3", "acc3", "acc1", ago(300)),  // earlier than the one kept
      move("b", "p1", "acc1", "acc2", ago(50)),
      move("b", "p9", "acc2", "acc1", ago(50)),  // same time: the earlier move stays
      move("c", "p1", "acc1", "acc1", ago(10)),  // same account and organisation
      move("d", "p1", "acc1", "acc2", ago(10), PendingMove::Status::failed),
      move("e", "p1", "acc1", "acc2", std::nullopt),
      move("f", "p1", "acc1", "acc2", ago(10)),
      move("g", "p4", "acc1", "acc1", ago(20)),
  };
  // Index 8 is chat "f" and index 9 is chat "g", so rows added above them would shift these edits
  // to other chats. Without this mark "f" would count as an arrival.
  moves[8].undoOf = "some-move";
  moves[9].to.orgUuid = "other-org";  // another organisation counts

  // Chats c, d, e and f are absent, each for a different reason: same account, failed, no finish
  // time, and undo.
  const ChatActivity::Arrivals expected = {
      {"a", {"p2", ago(100)}},
      {"b", {"p1", ago(50)}},
      {"g", {"p4", ago(20)}},
  };
  EXPECT_EQ(ChatActivity::arrivals(moves), expected);
  EXPECT_TRUE(ChatActivity::arrivals({}).empty());
}

// A limit stop belongs to the account the chat ran under when it was written. One that is older
// than the chat's arrival in a member profile is therefore not held against the members' account.
TEST(ChatActivity, StopsWrittenBeforeArrivalDoNotCountForTheAccount) {
  const Date ten{1740823200};  // 10:00
  auto withStop = [](Date at) {
    TranscriptTail t;
    t.last = Last::rateLimited;
    t.lastRateLimit = RateLimitHit{at, at + 3600, LimitKind::fiveHour, "limit"};
    return t;
  };
  SessionInfo moved, other, quiet;
  moved.id = "moved";
  other.id = "other";
  quiet.id = "quiet";
  // Both chats arrive at the same moment, so only the profile tells them apart: "work" is among
  // the members below and "home" is not. "quiet" has neither an arrival nor a stop.
  const ChatActivity::Arrivals arrivals = {{"moved", {"work", ten}}, {"other", {"home", ten}}};
  const std::vector<std::string> members = {"work", "terminal"};

  auto stops = [&](Date movedStop, Date otherStop) {
    std::vector<Date> times;
    // The tails are held in a named array because accountStops takes pointers to them, and they
    // stay valid for the whole loop. The last tail has no limit stop and adds nothing to the
    // result.
    const TranscriptTail tails[] = {withStop(movedStop), withStop(otherStop), TranscriptTail{}};
    for (const auto& hit : ChatActivity::accountStops(
             {moved, other, quiet}, {&tails[0], &tails[1], &tails[2]}, arrivals, members)) {
      times.push_back(hit.at);
    }
    return times;
  };
  // 09:55 before the move into a member profile: dropped. "other" arrived in a profile that is
  // not a member, so its earlier stop still counts.
  EXPECT_EQ(stops(ten - 300, ten - 300), (std::vector<Date>{ten - 300}));
  // A stop 300 s after the arrival counts. The result follows the order of the chats rather than
  // of time, so the later stop comes first.
  EXPECT_EQ(stops(ten + 300, ten - 300), (std::vector<Date>{ten + 300, ten - 300}));
  EXPECT_EQ(stops(ten, ten), (std::vector<Date>{ten, ten}));  // not earlier: counts
}

// Rank goes before age: working, waiting, failed, idle. That puts "working-old", 90 s old, ahead
// of "waiting" at 70 s. Within a rank the newest comes first, and equal times keep their input
// order, as the two ties at 40 s show, so the sort has to be stable.
TEST(ChatActivity, SortsByRankThenNewestActivity) {
  auto status = [](const char* id, Activity activity, double age) {
    SessionStatus s;
    s.info.id = id;
    s.info.lastActivityAt = ago(age);
    s.activity = activity;
    return s;
  };
  std::vector<SessionStatus> statuses = {
      status("idle-new", Activity::idle, 1),        status("failed", Activity::failed, 50),
      status("working-old", Activity::working, 90), status("waiting", Activity::waiting, 70),
      status("working-new", Activity::working, 10), status("idle-tie-1", Activity::idle, 40),
      status("idle-tie-2", Activity::idle, 40),
  };
  ChatActivity::sortByActivity(statuses);
  std::vector<std::string> order;
  for (const auto& s : statuses) order.push_back(s.info.id);
  EXPECT_EQ(order, (std::vector<std::string>{"working-new", "working-old", "waiting", "failed",
                                             "idle-new", "idle-tie-1", "idle-tie-2"}));
}

}  // namespace
}  // namespace nimbrel::chat_activity_test
