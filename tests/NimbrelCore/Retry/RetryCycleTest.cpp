/*
 * Drives RetryEngine through whole retry cycles by calling update() with made-up chats and times,
 * so hours pass without waiting. Each poll() hands the engine what the chats look like at one
 * moment; the engine queues stops, sends when an item falls due, and judges later polls to see
 * whether the send worked. The fixture's senders record each send and answer from results, while
 * events and the log file show what a user would see. Items live on in the engine between polls,
 * so the order and the times of the polls are part of each test.
 */
#include <gtest/gtest.h>

#include <deque>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "NimbrelProtocol/Models/RetryLog.hpp"
#include "Platform/AtomicFile.hpp"

namespace nimbrel::retry_cycle_test {
namespace {

using core_test::ScratchFolder;
using Last = TranscriptTail::Last;
using ItemStatus = RetryItem::Status;

// Times are written as offsets from this, which keeps the sums readable. It also shows up in item
// ids, which end in the stop's time in whole seconds.
constexpr double t0 = 1'800'000'000;

SessionStatus chat(const std::string& id, SessionStatus::Activity activity, Last last,
                   std::optional<double> lastAt, std::string profile = "default") {
  SessionStatus status;
  status.info.id = id;
  status.info.cliSessionId = "0b5e6c1e-1111-4222-8333-944445555666";
  status.info.profileId = std::move(profile);
  status.info.title = "T " + id;
  status.info.cwd = "/w";
  status.activity = activity;
  status.tail.last = last;
  // Without lastAt the tail keeps no time at all, which differs from a time of zero.
  if (lastAt) status.tail.lastAt = Date{*lastAt};
  return status;
}

// A chat that hit the limit at the given time. The tail's last entry and the hit share that time,
// which the engine compares with the stop it knows and with its last send. Leaving out resetsAt
// means the reset is unknown.
SessionStatus stopped(const std::string& id, double at, std::optional<double> resetsAt = {},
                      std::string profile = "default") {
  auto status =
      chat(id, SessionStatus::Activity::failed, Last::rateLimited, at, std::move(profile));
  RateLimitHit hit;
  hit.at = Date{at};
  if (resetsAt) hit.resetsAt = Date{*resetsAt};
  hit.text = "limit reached";
  status.tail.lastRateLimit = hit;
  return status;
}

SessionStatus answered(const std::string& id, double at) {
  return chat(id, SessionStatus::Activity::idle, Last::assistantDone, at);
}

class RetryCycleTest : public ::testing::Test {
 protected:
  RetryCycleTest() {
    AccountStatus account;
    account.profile.id = "default";
    account.profile.name = "Main";
    account.memberProfileIds = {"default"};
    account.state = AccountState::free;
    accounts = {account};
    Profile profile;
    profile.id = "default";
    profile.name = "Main";
    profiles = {profile};
    engine.onEvent = [this](const RetryItem& item, const std::string& text) {
      events.push_back(item.sessionId + ": " + text);
    };
  }

  // The paths lie in the test's own scratch folder, so a second engine made from files() shares
  // state with the fixture's engine.
  RetryEngine::Files files() const {
    return {folder.path() / "state.json", folder.path() / "retry-request",
            folder.path() / "retry-log.jsonl"};
  }

  RetryEngine::Senders senders() {
    RetryEngine::Senders result;
    result.ui = [this](const std::string& message, const SessionInfo& session, const Profile&) {
      return next("ui " + session.id + " " + message);
    };
    result.cli = [this](const std::string& message, const SessionInfo& session, const Profile&,
                        const std::vector<std::string>&) {
      return next("cli " + session.id + " " + message);
    };
    return result;
  }

  // Both senders end here. Scripted results are used up in order; once they run out each send
  // succeeds with "pid 1", the text that then shows as the detail of a "sent" log line.
  RetryResult next(std::string what) {
    sends.push_back(std::move(what));
    if (results.empty()) return RetryResult::success("pid 1");
    auto result = results.front();
    results.pop_front();
    return result;
  }

  void poll(const std::vector<SessionStatus>& chats, double at) {
    engine.update(chats, accounts, profiles, config, Date{at});
  }

  const RetryItem& only() const {
    EXPECT_EQ(engine.items().size(), 1u);
    return engine.items().front();
  }

  std::vector<std::string> logLines() const {
    // A log that doesn't exist yet gives an empty list, so tests can also use this to show that
    // nothing was logged.
    std::vector<std::string> lines;
    auto text = readWholeFile(files().log);
    if (!text) return lines;
    for (const auto& entry : readRetryLog(*text)) {
      std::string line = entry.outcome;
      if (entry.detail) line += " " + *entry.detail;
      // Cut to four characters to make the number easy to compare: 12.000000 becomes "12.0".
      if (entry.latencySeconds) line += " " + std::to_string(*entry.latencySeconds).substr(0, 4);
      lines.push_back(line);
    }
    return lines;
  }

  ScratchFolder folder;
  std::vector<std::string> events;
  std::vector<std::string> sends;
  std::deque<RetryResult> results;
  Config config;
  std::vector<AccountStatus> accounts;
  std::vector<Profile> profiles;
  // Declared last on purpose: files() needs folder to be built already, and the callbacks write to
  // events, sends and results, which have to outlive the engine.
  RetryEngine engine{true, files(), {}, senders()};
};

TEST_F(RetryCycleTest, NewStopsAreQueuedOnceAndOnlyWhileYoungEnough) {
  const double now = t0 + 43200;  // twelve hours after the old stop: too old by the strict limit
  // The old stop is exactly 43200 s old and is left out even though its reset is still ahead; the
  // young one is 43199 s old and gets in.
  poll({stopped("local_old", t0, t0 + 100000), stopped("local_young", t0 + 1)}, now);
  ASSERT_EQ(engine.items().size(), 1u);
  EXPECT_EQ(only().sessionId, "local_young");
  EXPECT_EQ(only().resetsAt, Date{t0 + 1 + 1800});  // no reset known: the stop plus half an hour
  EXPECT_EQ(only().cliSessionId, "0b5e6c1e-1111-4222-8333-944445555666");
  EXPECT_EQ(only().status, ItemStatus::verifying);  // long due, so sent at once

  poll({answered("local_young", now + 10)}, now + 15);
  ASSERT_EQ(only().status, ItemStatus::done);
  // Less than a second from the known stop is the same stop; a second or more is a new one.
  config.maxFailureAgeHours = 24;
  poll({stopped("local_young", t0 + 1.9)}, now + 20);
  EXPECT_EQ(engine.items().size(), 1u);
  poll({stopped("local_young", t0 + 2.0)}, now + 25);
  ASSERT_EQ(engine.items().size(), 2u);
  EXPECT_EQ(engine.items()[1].failedAt, Date{t0 + 2.0});
}

TEST_F(RetryCycleTest, SentItemIsResumedWhenTheAnswerShows) {
  poll({stopped("local_a", t0, t0 + 100)}, t0 + 10);
  EXPECT_TRUE(sends.empty());  // not due before reset + 60 s
  // Due at 100 + 60 = 160, and the moment itself counts as due.
  poll({stopped("local_a", t0, t0 + 100)}, t0 + 160);
  ASSERT_EQ(sends, std::vector<std::string>{"ui local_a continue"});
  EXPECT_EQ(only().status, ItemStatus::verifying);
  EXPECT_EQ(only().note, "Sent via UI");
  EXPECT_EQ(only().attempts, 1);

  poll({answered("local_a", t0 + 172)}, t0 + 175);
  EXPECT_EQ(only().status, ItemStatus::done);
  EXPECT_EQ(only().note, "Resumed");
  // The latency runs from the send to the answer's own time, 172 - 160 = 12, not to the poll at
  // 175 that noticed it.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"sent pid 1", "verified 12.0"}));
  EXPECT_EQ(events, std::vector<std::string>{"local_a: Resumed \u201cT local_a\u201d"});

  // Kept a day after the attempt, then removed and the state rewritten.
  poll({answered("local_a", t0 + 172)}, t0 + 160 + 86400);
  EXPECT_EQ(engine.items().size(), 1u);
  poll({answered("local_a", t0 + 172)}, t0 + 160 + 86400.5);
  EXPECT_TRUE(engine.items().empty());
  // The state file still has its list but no longer names the chat, so the removal reached the
  // disk as well as memory.
  EXPECT_NE(readWholeFile(files().state)->find("\"items\""), std::string::npos);
  EXPECT_EQ(readWholeFile(files().state)->find("local_a"), std::string::npos);
}

// A stop newer than the send means the message got through but the limit was hit again. The item
// then takes over the new stop and reset and keeps its count of attempts, so repeated stops can't
// go on for ever without a known reset.
TEST_F(RetryCycleTest, HittingTheLimitAgainRequeuesOrGivesUp) {
  poll({stopped("local_a", t0, t0 + 100)}, t0 + 200);
  ASSERT_EQ(only().status, ItemStatus::verifying);
  // A stop later than the send, with a reset: waiting again with the new stop.
  poll({stopped("local_a", t0 + 210, t0 + 5000)}, t0 + 220);
  EXPECT_EQ(only().status, ItemStatus::waiting);
  EXPECT_EQ(only().note, "Hit the limit again");
  EXPECT_EQ(only().failedAt, Date{t0 + 210});
  EXPECT_EQ(only().resetsAt, Date{t0 + 5000});
  EXPECT_EQ(only().attempts, 1);

  // Attempts used up and no reset known: given up.
  config.maxAttempts = 2;
  // The new reset at 5000 makes the item due at 5060. This send is the second and last attempt
  // allowed.
  poll({stopped("local_a", t0 + 210, t0 + 5000)}, t0 + 5060);
  ASSERT_EQ(only().attempts, 2);
  // The stop at 5070 comes after that send and has no reset to wait for, so the item ends as
  // failed.
  poll({stopped("local_a", t0 + 5070)}, t0 + 5080);
  EXPECT_EQ(only().status, ItemStatus::failed);
  EXPECT_EQ(only().note, "Still limited: limit reached");
  EXPECT_EQ(events.back(), "local_a: Gave up on \u201cT local_a\u201d: limit reached");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"sent pid 1", "relimited limit reached",
                                                  "sent pid 1", "relimited limit reached"}));
}

TEST_F(RetryCycleTest, NoAnswerWaitsNinetySecondsThenGivesUp) {
  config.maxAttempts = 2;
  // The send happens at t0 + 60, and 241 s later is past the time allowed for an answer. What the
  // tail shows at that point decides between waiting on and trying again.
  poll({stopped("local_a", t0, t0)}, t0 + 60);
  ASSERT_EQ(only().status, ItemStatus::verifying);
  // The user's prompt after the send: the message arrived, keep verifying past the time-out.
  auto prompted = chat("local_a", SessionStatus::Activity::working, Last::userPrompt, t0 + 61);
  poll({prompted}, t0 + 60 + 241);
  EXPECT_EQ(only().status, ItemStatus::verifying);
  // Nothing new after the send: waiting again, due 90 s later.
  auto silent = stopped("local_a", t0, t0);
  silent.activity = SessionStatus::Activity::idle;
  poll({silent}, t0 + 60 + 241);
  EXPECT_EQ(only().status, ItemStatus::waiting);
  EXPECT_EQ(only().note, "No response, trying again");
  poll({silent}, t0 + 60 + 241 + 89.9);
  EXPECT_EQ(sends.size(), 1u);
  // The retry is due at 60 + 241 + 90 = 391, so the poll at 390.9 sends nothing and this one does.
  // The 90 s run from the poll that gave up waiting, not from the send.
  poll({silent}, t0 + 60 + 241 + 90);
  EXPECT_EQ(sends.size(), 2u);
  // Silence again, now with both attempts used, so the item fails instead of going back to
  // waiting.
  poll({silent}, t0 + 60 + 241 + 90 + 241);
  EXPECT_EQ(only().status, ItemStatus::failed);
  EXPECT_EQ(only().note, "No response after 2 attempts");
  EXPECT_EQ(events, std::vector<std::string>{"local_a: Couldn't resume \u201cT local_a\u201d"});
}

// Three items share one due time and leave the queue's normal path in different ways, none of
// which sends or logs anything.
TEST_F(RetryCycleTest, ManualContinueMissingChatAndMovedChat) {
  poll({stopped("local_a", t0, t0 + 1000), stopped("local_b", t0, t0 + 1000),
        stopped("local_c", t0, t0 + 1000)},
       t0 + 10);
  ASSERT_EQ(engine.items().size(), 3u);
  // a: continued by hand; b: gone from the poll; c: moved to a limited account.
  AccountStatus limited;
  limited.profile.id = "work";
  limited.memberProfileIds = {"work"};
  limited.state = AccountState::limited;
  limited.limitedUntil = Date{t0 + 9000};
  accounts.push_back(limited);
  // The answer at t0 + 20 is newer than a's stop though the engine sent nothing, so the user must
  // have continued. For c the account's limitedUntil of 9000 replaces the chat's own reset of
  // 1000, because the chat now depends on that account.
  poll({answered("local_a", t0 + 20), stopped("local_c", t0, t0 + 1000, "work")}, t0 + 30);
  EXPECT_EQ(engine.items()[0].status, ItemStatus::resolved);
  EXPECT_EQ(engine.items()[0].note, "Continued manually");
  EXPECT_EQ(engine.items()[2].profileId, "work");
  EXPECT_EQ(engine.items()[2].resetsAt, Date{t0 + 9000});
  // b falls due with its chat gone; c is not due while its account is limited.
  poll({stopped("local_c", t0, t0 + 1000, "work")}, t0 + 1060);
  EXPECT_EQ(engine.items()[1].status, ItemStatus::failed);
  EXPECT_EQ(engine.items()[1].note, "Chat not found");
  EXPECT_EQ(engine.items()[2].status, ItemStatus::waiting);
  EXPECT_TRUE(sends.empty());
  EXPECT_TRUE(logLines().empty());
}

// With the mode off a due item is resolved with a note instead of being sent. All three are due
// from the first poll, but one pick needs more than 8 s after the last, so they resolve at 200,
// 208.1 and 216.2. The first notice already counts all three chats; the later picks stay silent.
TEST_F(RetryCycleTest, ModeOffGivesOneNoticePerResetBucketAndSpacesPicks) {
  accounts[0].retryMode = RetryMode::off;
  const std::vector<SessionStatus> chats{stopped("local_a", t0, t0 + 100),
                                         stopped("local_b", t0, t0 + 100),
                                         stopped("local_c", t0, t0 + 100)};
  poll(chats, t0 + 200);
  EXPECT_EQ(engine.items()[0].status, ItemStatus::resolved);
  EXPECT_EQ(engine.items()[0].note, "Ready to resume manually");
  EXPECT_EQ(engine.items()[1].status, ItemStatus::waiting);
  poll(chats, t0 + 208);  // 8.0 s after the pick: none
  EXPECT_EQ(engine.items()[1].status, ItemStatus::waiting);
  poll(chats, t0 + 208.1);
  EXPECT_EQ(engine.items()[1].status, ItemStatus::resolved);
  poll(chats, t0 + 216.2);
  EXPECT_EQ(engine.items()[2].status, ItemStatus::resolved);
  EXPECT_EQ(events, std::vector<std::string>{"local_a: Main is free: 3 chats to resume"});
  EXPECT_TRUE(sends.empty());
}

TEST_F(RetryCycleTest, FailedSendsAreRetriedBlockedOnesNotCounted) {
  // One result per send, in order. The last flag marks a block outside the chat, which is tried
  // again without using up an attempt; the flag before it marks an error that trying again can't
  // help; with neither set, the send counts as a failed attempt.
  results = {RetryError{"Waiting for Accessibility permission", false, true},
             RetryError{"Waiting for Accessibility permission", false, true},
             RetryError{"Couldn't start the Main Claude window"},
             RetryError{"The chat has an unsent draft; left it alone", true, false}};
  const std::vector<SessionStatus> chats{stopped("local_a", t0, t0)};
  poll(chats, t0 + 60);
  EXPECT_EQ(only().status, ItemStatus::waiting);
  EXPECT_EQ(only().attempts, 0);
  EXPECT_EQ(only().note, "Waiting for Accessibility permission");
  poll(chats, t0 + 119);
  EXPECT_EQ(sends.size(), 1u);
  poll(chats, t0 + 120);  // due 60 s after the blocked send
  EXPECT_EQ(sends.size(), 2u);
  // The second blocked send adds no event: the user is told once, not every minute.
  EXPECT_EQ(events, std::vector<std::string>{
                        "local_a: Waiting for Accessibility permission. Chats will resume once "
                        "it's granted."});
  poll(chats, t0 + 180);
  EXPECT_EQ(only().status, ItemStatus::waiting);
  EXPECT_EQ(only().attempts, 1);
  poll(chats, t0 + 299);
  EXPECT_EQ(sends.size(), 3u);
  poll(chats, t0 + 300);  // due 120 s after the failed send
  // The draft error is final, so the item fails at once whatever attempts are left.
  EXPECT_EQ(only().status, ItemStatus::failed);
  EXPECT_EQ(only().note, "The chat has an unsent draft; left it alone");
  EXPECT_EQ(events.back(), "local_a: Retry failed: The chat has an unsent draft; left it alone");
  // Two lines for four sends: blocked ones leave no trace in the log.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"send_failed Couldn't start the Main Claude window",
                                      "send_failed The chat has an unsent draft; left it alone"}));
}

// The token has to be added by hand, so the failed item's note ends with the command that sends
// this very item again. The id joins the chat's id and the stop's time in whole seconds, which
// tells apart two stops of one chat.
TEST_F(RetryCycleTest, AMissingTokenLeadsOnToTheRequestThatSendsTheItemAgain) {
  accounts[0].retryMode = RetryMode::cli;
  results = {RetryError{"No CLI token for Main. Run: nimbrel set-token default", true, false}};
  poll({stopped("local_a", t0, t0)}, t0 + 60);
  const std::string note =
      "No CLI token for Main. Run: nimbrel set-token default, then nimbrel "
      "retry --item local_a@1800000000";
  EXPECT_EQ(only().status, ItemStatus::failed);
  EXPECT_EQ(only().id(), "local_a@1800000000");
  EXPECT_EQ(only().note, note);
  EXPECT_EQ(events.back(), "local_a: Retry failed: " + note);
  // The log keeps the sender's own words.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "send_failed No CLI token for Main. Run: nimbrel set-token default"}));
}

// A request overrides what would hold the item back: the mode is off, the account is limited and
// the reset is nearly 5000 s away. The request is served by the next poll, names the chat by its
// bare id, and isn't counted as an attempt, so the automatic ones stay available.
TEST_F(RetryCycleTest, ForcedItemGoesThroughTheDesktopAppEvenWithModeOff) {
  accounts[0].retryMode = RetryMode::off;
  accounts[0].state = AccountState::limited;
  poll({stopped("local_a", t0, t0 + 5000)}, t0 + 10);
  engine.request(RetryRequest::item("local_a"));
  poll({stopped("local_a", t0, t0 + 5000)}, t0 + 11);
  EXPECT_EQ(sends, std::vector<std::string>{"ui local_a continue"});
  EXPECT_EQ(only().attempts, 0);
  EXPECT_EQ(only().lastSendManual, true);
}

// The first argument says whether the engine owns the queue. This stop fell due at t0 + 60, so an
// owner polled at t0 + 100 would have queued and sent it. The reader does neither and creates no
// state file, which keeps two engines from sending the same message.
TEST_F(RetryCycleTest, NonOwnerOnlyRefreshesItsCopy) {
  RetryEngine reader(false, files(), {}, senders());
  reader.update({stopped("local_a", t0, t0)}, accounts, profiles, config, Date{t0 + 100});
  EXPECT_TRUE(reader.items().empty());
  EXPECT_TRUE(sends.empty());
  EXPECT_FALSE(std::filesystem::exists(files().state));
}

// An owner that resigned (its engine.lock was taken from it) sends nothing more, even the item
// it queued that falls due, and leaves state.json alone.
TEST_F(RetryCycleTest, AResignedOwnerSendsAndSavesNothing) {
  poll({stopped("local_a", t0, t0 + 100)}, t0 + 10);
  ASSERT_EQ(engine.items().size(), 1u);
  // Taken before resign() so the text can be compared afterwards. The poll at 160 is when the item
  // would be sent, and the direct saveState() shows that saving is refused too, not just skipped
  // for lack of changes.
  const auto saved = readWholeFile(files().state);
  engine.resign();
  poll({stopped("local_a", t0, t0 + 100)}, t0 + 160);
  engine.saveState();
  EXPECT_TRUE(sends.empty());
  EXPECT_EQ(readWholeFile(files().state).valueOr(""), saved.valueOr(""));
}

}  // namespace
}  // namespace nimbrel::retry_cycle_test
