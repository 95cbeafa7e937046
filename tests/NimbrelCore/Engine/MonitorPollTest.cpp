/*
 * Writes account files and JSONL transcripts into a test home, has a Monitor read them, and checks
 * the snapshot it returns. Most tests drive a non-owning monitor by hand: files first, then a
 * ManualClock set to a chosen instant, then pollOnce(), so the age of each message is exact and
 * nothing has to be waited for. The last test instead starts a monitor on its real queue and waits
 * for snapshots through its callback. File times matter as much as the timestamps inside the
 * lines, so the helpers let a test set the two apart.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::monitor_poll_test {
namespace {

namespace fs = std::filesystem;
using core_test::TestHome;

// Writes the file, creating its directories, and then optionally dates it. The date has to be set
// after the write, because writing would move the modification time to the present. Fractions of a
// second are dropped, which is why the tests floor their base time.
void putFile(const fs::path& file, const std::string& bytes,
             std::optional<Date> modified = std::nullopt) {
  fs::create_directories(file.parent_path());
  core_test::putFile(file, bytes);
  if (modified) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(modified->seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
}
using nlohmann::json;

std::string iso(Date at) {
  return formatIso8601(at).value();
}

// One transcript line for a prompt. It ends in a newline, so lines can be joined with + to form a
// whole transcript.
std::string user(Date at, const std::string& text) {
  return json{{"type", "user"},
              {"timestamp", iso(at)},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

// One finished answer with its token usage. The totals the tests expect count input once and
// output five times: 1000 in and 200 out give 1000 + 5 * 200 = 2000.
std::string assistant(Date at, const std::string& id, int input, int output) {
  return json{{"type", "assistant"},
              {"timestamp", iso(at)},
              {"message",
               {{"id", id},
                {"model", "claude-x"},
                {"stop_reason", "end_turn"},
                {"usage", {{"input_tokens", input}, {"output_tokens", output}}},
                {"content", json::array({{{"type", "text"}, {"text", "Done."}}})}}}}
             .dump() +
         "\n";
}

// Stores the two ids that a snapshot later joins with a slash into accountUuid.
void writeAccount(const fs::path& file, const std::string& account, const std::string& org) {
  putFile(file,
          json{{"oauthAccount",
                {{"accountUuid", account}, {"organizationUuid", org}, {"emailAddress", "a@b.c"}}}}
              .dump());
}

TEST(MonitorPoll, TerminalChatsOfTwoDirectoriesBecomeTwoAccountsWithTheirTokens) {
  TestHome home;
  const Date now{std::floor(static_cast<double>(::time(nullptr)))};
  writeAccount(home.home() / ".claude.json", "11111111-1111-4111-8111-111111111111",
               "22222222-2222-4222-8222-222222222222");
  // The second directory keeps its account file inside itself, while the default one has it next
  // to .claude in the home.
  const fs::path other = home.home() / ".claude-work";
  writeAccount(other / ".claude.json", "33333333-3333-4333-8333-333333333333",
               "44444444-4444-4444-8444-444444444444");

  const std::string first = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  const std::string second = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  putFile(home.home() / ".claude/projects/-work-app" / (first + ".jsonl"),
          user(now - 600, "Fix the bug") + assistant(now - 590, "m1", 1000, 200), now - 590);
  // The same answer is written twice under id m2, so a count per line would give 40 instead of 20.
  putFile(other / "projects/-work-site" / (second + ".jsonl"),
          user(now - 300, "Write the page") + assistant(now - 290, "m2", 10, 2) +
              assistant(now - 290, "m2", 10, 2),
          now - 290);

  // The clock stands still at now, so the last messages are exactly 590 and 290 seconds old when
  // polled.
  auto clock = std::make_shared<ManualClock>(now.seconds);
  auto monitor = Monitor::create({false, {}, {}, std::make_shared<ManualExecutor>(clock)});
  const Snapshot snapshot = monitor->pollOnce();

  ASSERT_EQ(snapshot.accounts.size(), 2u);
  // The account with the latest activity comes first: 290 seconds ago against 590, though its
  // directory is not the default one.
  const AccountStatus& newest = snapshot.accounts[0];
  EXPECT_EQ(newest.profile.id, "terminal:claude-work");
  EXPECT_EQ(newest.accountUuid,
            "33333333-3333-4333-8333-333333333333/44444444-4444-4444-8444-444444444444");
  ASSERT_EQ(newest.sessions.size(), 1u);
  EXPECT_EQ(newest.sessions[0].info.id, second);
  EXPECT_EQ(newest.sessions[0].tokens5h, 20);  // a streamed message counts once
  const AccountStatus& older = snapshot.accounts[1];
  EXPECT_EQ(older.profile.id, "terminal");
  ASSERT_EQ(older.sessions.size(), 1u);
  EXPECT_EQ(older.sessions[0].info.title, "Fix the bug");
  EXPECT_EQ(older.sessions[0].activity, SessionStatus::Activity::idle);
  EXPECT_EQ(older.tokens5h, 2000);
  EXPECT_EQ(older.state, AccountState::offline);
  EXPECT_TRUE(snapshot.profiles.empty());

  auto encoded = ::nimbrel::json::encode(snapshot, ::nimbrel::json::Style::status());
  ASSERT_TRUE(encoded) << encoded.error().message;
}

// An account's chats are judged a run at a time, side by side: a chat far down the list, in a
// later run, still ranks first when it works, makes its account work and sets the next deadline.
TEST(MonitorPoll, AChatInALaterRunOfManyRanksFirstAndSetsTheDeadline) {
  TestHome home;
  const Date now{std::floor(static_cast<double>(::time(nullptr)))};
  writeAccount(home.home() / ".claude.json", "11111111-1111-4111-8111-111111111111",
               "22222222-2222-4222-8222-222222222222");
  const fs::path project = home.home() / ".claude/projects/-work-app";
  const auto idOf = [](int n) {
    // Eight hex digits and the fixed tail make 36 characters, plus one for the terminating null.
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", n);
    return std::string(id);
  };
  constexpr int kChats = 5000;
  for (int n = 0; n < kChats; ++n) {
    // Each chat is a second older than the one before: chat 0 answered at now - 600, chat 4999 at
    // now - 5599.
    const Date at = now - 600 - n;
    putFile(project / (idOf(n) + ".jsonl"),
            user(at - 10, "Task " + std::to_string(n)) + assistant(at, idOf(n), 1, 1), at);
  }
  // Older by its file than every other chat, but its prompt, a minute old, waits for an answer.
  const std::string waiting = idOf(kChats);
  const Date asked = now - 60;
  // The file is dated now - 5600, one second before chat 4999, which puts it last by file time.
  // Only the timestamp inside tells that its prompt is recent.
  putFile(project / (waiting + ".jsonl"), user(asked, "Still thinking?"), now - 600 - kChats);

  auto clock = std::make_shared<ManualClock>(now.seconds);
  auto monitor = Monitor::create({false, {}, {}, std::make_shared<ManualExecutor>(clock)});
  const Snapshot snapshot = monitor->pollOnce();

  ASSERT_EQ(snapshot.accounts.size(), 1u);
  const AccountStatus& account = snapshot.accounts[0];
  EXPECT_EQ(account.state, AccountState::working);
  ASSERT_FALSE(account.sessions.empty());
  EXPECT_EQ(account.sessions[0].info.id, waiting);
  EXPECT_EQ(account.sessions[0].activity, SessionStatus::Activity::working);
  ASSERT_GE(account.sessions.size(), 2u);
  // Behind the working chat the idle ones keep their order by recency, so chat 0 is next.
  EXPECT_EQ(account.sessions[1].info.id, idOf(0));
  EXPECT_EQ(account.sessions[1].activity, SessionStatus::Activity::idle);
  // The unanswered prompt sets the deadline ten minutes and 0.05 seconds after it was asked, which
  // is now + 540.05. It is read through sync, so on the monitor's own queue.
  monitor->sync([&](Monitor& polled) { EXPECT_EQ(polled.nextDeadline(), asked + 600.05); });
}

// A monitor that has polled before answers exactly as a fresh one does: with nothing changed,
// after a new transcript, and once the clock has moved past the five-hour window of the
// earlier tokens.
TEST(MonitorPoll, ALaterPollGivesWhatAFreshMonitorGives) {
  TestHome home;
  const Date start{std::floor(static_cast<double>(::time(nullptr))) - 7200};
  writeAccount(home.home() / ".claude.json", "11111111-1111-4111-8111-111111111111",
               "22222222-2222-4222-8222-222222222222");
  const fs::path projects = home.home() / ".claude/projects/-work-app";
  putFile(projects / "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.jsonl",
          user(start - 600, "Fix the bug") + assistant(start - 590, "m1", 1000, 200), start - 590);
  auto clock = std::make_shared<ManualClock>(start.seconds);
  auto monitor = Monitor::create({false, {}, {}, std::make_shared<ManualExecutor>(clock)});
  (void)monitor->pollOnce();

  // Polls the long-lived monitor first, then a new one over the same home and clock, and compares
  // the whole snapshots. It returns a value, so it can use EXPECT but not ASSERT, which needs a
  // void function; the callers check the account count themselves before indexing.
  auto expectSameAsFresh = [&](const char* stage) {
    SCOPED_TRACE(stage);
    Snapshot later = monitor->pollOnce();
    auto other = Monitor::create({false, {}, {}, std::make_shared<ManualExecutor>(clock)});
    const Snapshot fresh = other->pollOnce();
    other->stop();
    // Takes engine ownership out of the comparison, which is about what was read from the files.
    later.engineOwner = fresh.engineOwner;
    EXPECT_EQ(later, fresh);
    return later;
  };
  const Snapshot unchanged = expectSameAsFresh("nothing changed");
  ASSERT_EQ(unchanged.accounts.size(), 1u);
  EXPECT_EQ(unchanged.accounts[0].tokens5h, 2000);

  // Moves past the new messages at start + 100 and start + 110, so they are not in the future when
  // polled.
  clock->advance(120);
  putFile(projects / "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb.jsonl",
          user(start + 100, "Write the page") + assistant(start + 110, "m2", 10, 2), start + 110);
  const Snapshot added = expectSameAsFresh("a new transcript");
  ASSERT_EQ(added.accounts.size(), 1u);
  // The earlier 2000 plus 10 + 5 * 2 for the new answer.
  EXPECT_EQ(added.accounts[0].tokens5h, 2020);

  // Tasks of one chat among chats that keep none.
  putFile(home.home() / ".claude/tasks/aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa/1.json",
          R"({"id":"1","subject":"Write the test","status":"in_progress"})");
  const Snapshot withTasks = expectSameAsFresh("a chat keeps tasks");
  ASSERT_EQ(withTasks.accounts.size(), 1u);
  // Summed over both chats, so a task also handed to the chat without any would make it 2.
  std::size_t taskCount = 0;
  for (const auto& chat : withTasks.accounts[0].sessions) taskCount += chat.tasks.size();
  EXPECT_EQ(taskCount, 1u);

  // Five hours after the first answer, a bucket clear of it, and before the second.
  clock->set(start.seconds + 5 * 3600 - 190);
  // The clock is at start + 17810, so the window opens at start - 190. The answer at start - 590
  // is 400 seconds outside it, the one at start + 110 is 300 seconds inside.
  const Snapshot later = expectSameAsFresh("past the five-hour window");
  ASSERT_EQ(later.accounts.size(), 1u);
  EXPECT_EQ(later.accounts[0].tokens5h, 20);
}

TEST(MonitorPoll, HiddenAccountsLeaveTheSnapshot) {
  TestHome home;
  const Date now{std::floor(static_cast<double>(::time(nullptr)))};
  writeAccount(home.home() / ".claude.json", "11111111-1111-4111-8111-111111111111",
               "22222222-2222-4222-8222-222222222222");
  putFile(home.home() / ".claude/projects/-w" / "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.jsonl",
          user(now - 60, "hi") + assistant(now - 50, "m", 1, 1));
  // Written before the monitor is created, since creating one without a config puts the defaults
  // there. The entry has the same account/organization form as accountUuid.
  putFile(
      Paths::config(),
      R"({"hiddenAccounts":["11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222"]})");
  auto clock = std::make_shared<ManualClock>(now.seconds);
  auto monitor = Monitor::create({false, {}, {}, std::make_shared<ManualExecutor>(clock)});
  const Snapshot snapshot = monitor->pollOnce();
  EXPECT_TRUE(snapshot.accounts.empty());
  ASSERT_EQ(snapshot.hiddenAccounts.size(), 1u);
  EXPECT_EQ(snapshot.hiddenAccounts[0].name, "Terminal");
}

TEST(MonitorPoll, AppendingToAWatchedTranscriptBringsANewSnapshotQuickly) {
  TestHome home;
  const Date now{std::floor(static_cast<double>(::time(nullptr)))};
  writeAccount(home.home() / ".claude.json", "11111111-1111-4111-8111-111111111111",
               "22222222-2222-4222-8222-222222222222");
  const fs::path transcript =
      home.home() / ".claude/projects/-w" / "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.jsonl";
  putFile(transcript, user(now - 60, "hi") + assistant(now - 50, "m", 1, 1), now - 50);
  putFile(Paths::config(), R"({"eventDriven":true})");

  auto monitor = Monitor::create({});
  std::mutex lock;
  std::condition_variable changed;
  std::vector<double> tokens;
  // Set before start() so the first snapshot is not missed. It runs on the monitor's queue while
  // the test waits on its own thread, so tokens is touched only under the lock. An empty account
  // list is recorded as -1, which still ends the first wait.
  monitor->onSnapshot = [&](const Snapshot& snapshot) {
    std::lock_guard guard(lock);
    tokens.push_back(snapshot.accounts.empty() ? -1 : snapshot.accounts[0].tokens5h);
    changed.notify_all();
  };
  monitor->start();
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return !tokens.empty(); }));
  }
  // The append must come after watching has begun, or only the timer would find it.
  ASSERT_TRUE(monitor->sync([](Monitor& m) { return m.isWatching(); }));
  {
    // The inner scope closes the stream, which flushes the line to the file before the wait
    // starts.
    std::ofstream out(transcript, std::ios::app);
    out << assistant(now, "n", 100, 0);
  }
  // The poll timer waits at least the backstop: a snapshot well within it came from the event.
  const auto withinBackstop = std::chrono::duration<double>(Monitor::backstopSeconds / 3);
  {
    std::unique_lock guard(lock);
    // Looks at the latest value and not at the number of snapshots, so one that still shows the
    // old 6 does not end the wait. The total is 1 + 5 * 1 from the first answer plus 100 from the
    // appended one.
    ASSERT_TRUE(changed.wait_for(guard, withinBackstop, [&] { return tokens.back() == 106; }));
  }
  monitor->stop();
  EXPECT_FALSE(monitor->sync([](Monitor& m) { return m.isWatching(); }));
}

}  // namespace
}  // namespace nimbrel::monitor_poll_test
