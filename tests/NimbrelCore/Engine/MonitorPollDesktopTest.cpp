// Desktop chats held by several profiles: the poll keeps one copy of each, and the profile
// it keeps decides the account the chat is shown in.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Desktop/Attribution.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Transcripts/TranscriptTestSupport.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Platform/NamedChildSupport.hpp"

namespace nimbrel::monitor_poll_desktop_test {
namespace {

namespace fs = std::filesystem;
using child_test::NamedChild;
using core_test::TestHome;
using transcript_test::Json;

// The desktop profiles every case has: the default one and two extra ones, in the order
// discovery lists them.
const std::vector<std::string> kProfiles = {"default", "a-work", "b-side"};

// A copy of one chat: the profile holding its record and how long ago it was last active.
struct Copy {
  std::string profile;
  double age;
};

// Where a chat was found in a snapshot.
struct Seen {
  std::string accountProfile;
  std::string chatProfile;
  std::string accountUuid;
};

class DesktopHome {
 public:
  DesktopHome() : now_{std::floor(static_cast<double>(::time(nullptr)))} {
    for (const auto& profile : kProfiles) {
      fs::create_directories(dataDir(profile) / "claude-code-sessions");
      if (profile != "default") core_test::putFile(dataDir(profile) / "config.json", "{}");
    }
  }

  Date now() const { return now_; }
  fs::path home() const { return home_.home(); }

  fs::path dataDir(const std::string& profile) const {
    if (profile == "default") return home() / ".config/Claude";
    return home() / "Claude-Profiles" / profile;
  }

  // The account key a profile's records give: the folder names they are filed under.
  static std::string keyOf(const std::string& profile) {
    return "acct-" + profile + "/org-" + profile;
  }

  void record(const std::string& profile, const std::string& chatId, double age,
              const std::string& cwd, const std::optional<std::string>& cliSessionId = {}) {
    nlohmann::json body{{"sessionId", chatId},
                        {"cwd", cwd},
                        {"title", chatId},
                        {"lastActivityAt", (now_.seconds - age) * 1000}};
    if (cliSessionId) body["cliSessionId"] = *cliSessionId;
    const fs::path folder =
        dataDir(profile) / "claude-code-sessions" / ("acct-" + profile) / ("org-" + profile);
    fs::create_directories(folder);
    core_test::putFile(folder / ("local_" + chatId + ".json"), body.dump());
  }

  void attribute(const std::map<std::string, std::string>& entries) {
    core_test::putFile(Attribution::defaultLocation(), nlohmann::json(entries).dump());
  }

  // A Claude Code transcript in the home folder's configuration directory.
  void transcript(const std::string& cliSessionId, const std::vector<Json>& lines) {
    std::string bytes;
    for (const auto& line : lines) bytes += line.dump() + "\n";
    const fs::path file = home() / ".claude/projects/-srv-app" / (cliSessionId + ".jsonl");
    fs::create_directories(file.parent_path());
    core_test::putFile(file, bytes);
  }

  std::shared_ptr<Monitor> monitor() const {
    auto clock = std::make_shared<ManualClock>(now_.seconds);
    return Monitor::create({false, {}, {}, std::make_shared<ManualExecutor>(clock)});
  }

 private:
  TestHome home_;
  Date now_;
};

std::vector<Seen> sightings(const Snapshot& snapshot, const std::string& chatId) {
  std::vector<Seen> seen;
  for (const auto& account : snapshot.accounts) {
    for (const auto& status : account.sessions) {
      if (status.info.id == chatId) {
        seen.push_back({account.profile.id, status.info.profileId, status.info.accountUuid});
      }
    }
  }
  return seen;
}

// Checks that the chat is shown once, in the profile's own account.
void expectShownIn(const Snapshot& snapshot, const std::string& chatId, const std::string& profile,
                   const std::string& accountUuid) {
  const auto seen = sightings(snapshot, chatId);
  ASSERT_EQ(seen.size(), 1u) << chatId;
  EXPECT_EQ(seen[0].chatProfile, profile) << chatId;
  EXPECT_EQ(seen[0].accountProfile, profile) << chatId;
  EXPECT_EQ(seen[0].accountUuid, accountUuid) << chatId;
}

TEST(MonitorPollDesktop, OneCopyOfAChatHeldBySeveralProfiles) {
  // The working folder is written as a profile (or "" for a folder outside every profile)
  // followed by the rest of the path; "link" is a link in the home folder to b-side's folder.
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    std::optional<std::string> attributed;
    std::string cwdBase;
    std::string cwdRest;
    std::string expected;
  } cases[] = {
      {"the attributed profile wins over newer copies",
       {{"default", 60}, {"a-work", 600}, {"b-side", 30}},
       "a-work",
       "",
       "/proj",
       "a-work"},
      {"the attribution wins over the working folder",
       {{"a-work", 600}, {"b-side", 30}},
       "a-work",
       "b-side",
       "/proj",
       "a-work"},
      {"an attributed profile without a copy decides nothing",
       {{"a-work", 600}, {"b-side", 30}},
       "c-gone",
       "",
       "/proj",
       "b-side"},
      {"default is not taken from the attribution while the chat is not running",
       {{"default", 30}, {"a-work", 600}},
       "default",
       "",
       "/proj",
       "a-work"},
      {"a chat only default holds stays there",
       {{"default", 30}},
       "default",
       "",
       "/proj",
       "default"},
      {"the working folder inside a profile's folder picks that profile",
       {{"default", 30}, {"a-work", 20}, {"b-side", 600}},
       std::nullopt,
       "b-side",
       "/proj/src",
       "b-side"},
      {"the working folder is found through a link and need not exist",
       {{"a-work", 20}, {"b-side", 600}},
       std::nullopt,
       "link",
       "/gone/deeper",
       "b-side"},
      {"the working folder picks default even with a default attribution",
       {{"default", 600}, {"a-work", 30}},
       "default",
       "default",
       "/proj",
       "default"},
      {"the profile's folder itself is not inside it",
       {{"a-work", 30}, {"b-side", 600}},
       std::nullopt,
       "b-side",
       "",
       "a-work"},
      {"a sibling folder sharing the name's beginning is not inside",
       {{"a-work", 30}, {"b-side", 600}},
       std::nullopt,
       "b-side",
       "-old/proj",
       "a-work"},
      {"a non-default copy beats a newer default one",
       {{"default", 10}, {"a-work", 900}, {"b-side", 600}},
       std::nullopt,
       "",
       "/proj",
       "b-side"},
      {"among non-default copies the most recent wins",
       {{"a-work", 30}, {"b-side", 600}},
       std::nullopt,
       "",
       "/proj",
       "a-work"},
      {"on a full tie the earlier profile keeps the chat",
       {{"a-work", 300}, {"b-side", 300}},
       std::nullopt,
       "",
       "/proj",
       "a-work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHome home;
    fs::create_directory_symlink(home.dataDir("b-side"), home.home() / "link");
    std::string cwd;
    if (c.cwdBase.empty()) {
      cwd = "/srv/elsewhere" + c.cwdRest;
    } else if (c.cwdBase == "link") {
      cwd = (home.home() / "link").string() + c.cwdRest;
    } else {
      cwd = home.dataDir(c.cwdBase).string() + c.cwdRest;
    }
    for (const auto& copy : c.copies) home.record(copy.profile, "chat", copy.age, cwd);
    // A chat of each profile alone, so that every profile has its account either way.
    for (const auto& profile : kProfiles) home.record(profile, "own-" + profile, 7200, cwd);
    if (c.attributed) home.attribute({{"chat", *c.attributed}});

    const Snapshot snapshot = home.monitor()->pollOnce();
    expectShownIn(snapshot, "chat", c.expected, DesktopHome::keyOf(c.expected));
    for (const auto& profile : kProfiles) {
      expectShownIn(snapshot, "own-" + profile, profile, DesktopHome::keyOf(profile));
    }
  }
}

// A rate-limit stop written into a transcript, with its reset time.
Json rateLimited(double at, double resetsAt) {
  Json line = transcript_test::assistant(at, "err", transcript_test::usage(0, 0), "stop_sequence",
                                         Json::array());
  line["message"]["model"] = "<synthetic>";
  line["isApiErrorMessage"] = true;
  line["error"] = "rate_limit";
  line["quotaLimits"] = {{"resetsAt", resetsAt}, {"rateLimitType", "five_hour"}};
  return line;
}

TEST(MonitorPollDesktop, AnUnplacedChatFollowsTheProfileThatReportedTheSameReset) {
  struct Case {
    const char* name;
    double otherReset;  // seconds after the placed chat's reset
    std::string expected;
  } cases[] = {
      {"same reset time", 0, "a-work"},
      {"another reset time", 3600, "b-side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHome home;
    const double now = home.now().seconds;
    const double reset = now + 7200;
    const std::string placedCli = "11111111-1111-4111-8111-111111111111";
    const std::string otherCli = "22222222-2222-4222-8222-222222222222";
    // The placed chat is attributed to a-work; the other one alone would go to b-side, its
    // newest non-default copy.
    home.record("a-work", "placed", 300, "/srv/app", placedCli);
    home.record("b-side", "placed", 200, "/srv/app", placedCli);
    home.record("a-work", "other", 600, "/srv/app", otherCli);
    home.record("b-side", "other", 30, "/srv/app", otherCli);
    home.attribute({{"placed", "a-work"}});
    home.transcript(placedCli,
                    {transcript_test::userPrompt(now - 400, "go"), rateLimited(now - 300, reset)});
    home.transcript(otherCli, {transcript_test::userPrompt(now - 700, "go"),
                               rateLimited(now - 600, reset + c.otherReset)});

    const Snapshot snapshot = home.monitor()->pollOnce();
    expectShownIn(snapshot, "placed", "a-work", DesktopHome::keyOf("a-work"));
    expectShownIn(snapshot, "other", c.expected, DesktopHome::keyOf(c.expected));
  }
}

TEST(MonitorPollDesktop, ARunningDesktopChatStaysInTheProfileThatRunsIt) {
  DesktopHome home;
  home.record("default", "live", 600, "/srv/app");
  home.record("a-work", "live", 30, "/srv/app");
  home.record("a-work", "own-a-work", 7200, "/srv/app");
  const std::string runnerKey = "acct-runner/org-runner";

  auto monitor = home.monitor();
  std::optional<NamedChild> runner;
  runner.emplace(NamedChild::sleeping(
      home.dataDir("default") / "claude-code/1.0.0/claude",
      {"CLAUDE_CODE_HOST_SESSION_ID=live", "CLAUDE_CODE_ACCOUNT_UUID=acct-runner",
       "CLAUDE_CODE_ORGANIZATION_UUID=org-runner"}));
  ASSERT_TRUE(runner->started());
  const pid_t pid = runner->pid();

  // The runner ties the chat to default and gives default its account.
  Snapshot snapshot = monitor->pollOnce();
  expectShownIn(snapshot, "live", "default", runnerKey);
  expectShownIn(snapshot, "own-a-work", "a-work", DesktopHome::keyOf("a-work"));
  auto runners = monitor->sync([](Monitor& m) { return m.liveRunners(); });
  ASSERT_TRUE(runners.count("live"));
  EXPECT_EQ(runners["live"], pid);
  EXPECT_EQ(Attribution().map(), (std::map<std::string, std::string>{{"live", "default"}}));

  // Once it stops, the remembered default no longer holds the chat.
  runner.reset();
  snapshot = monitor->pollOnce();
  expectShownIn(snapshot, "live", "a-work", DesktopHome::keyOf("a-work"));
  EXPECT_FALSE(monitor->sync([](Monitor& m) { return m.liveRunners(); }).count("live"));
}

TEST(MonitorPollDesktop, ANonInteractiveTerminalEntryNeverReplacesTheDesktopRunner) {
  DesktopHome home;
  const std::string chat = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
  home.record("default", chat, 60, "/srv/app");
  home.transcript(chat, {transcript_test::userPrompt(home.now().seconds - 60, "hi")});
  NamedChild runner = NamedChild::sleeping(home.dataDir("default") / "claude-code/1.0.0/claude",
                                           {"CLAUDE_CODE_HOST_SESSION_ID=" + chat});
  ASSERT_TRUE(runner.started());
  // The same session also runs in a terminal, as this test's own process.
  auto registryEntry = [&](const std::string& entrypoint) {
    core_test::putFile(home.home() / ".claude/sessions" / (std::to_string(::getpid()) + ".json"),
                       nlohmann::json{{"pid", ::getpid()},
                                      {"sessionId", chat},
                                      {"cwd", "/srv/app"},
                                      {"status", "busy"},
                                      {"entrypoint", entrypoint}}
                           .dump());
  };
  fs::create_directories(home.home() / ".claude/sessions");
  auto monitor = home.monitor();
  auto runnerOf = [&] { return monitor->sync([](Monitor& m) { return m.liveRunners(); })[chat]; };

  registryEntry("sdk-ts");
  (void)monitor->pollOnce();
  EXPECT_EQ(runnerOf(), runner.pid());
  registryEntry("cli");
  (void)monitor->pollOnce();
  EXPECT_EQ(runnerOf(), ::getpid());
}

}  // namespace
}  // namespace nimbrel::monitor_poll_desktop_test

namespace nimbrel::monitor_poll_desktop_test {
namespace {

// One poll by a monitor that owns the retry engine, and the engine's items after it as
// "chat@profile".
struct EnginePoll {
  Snapshot snapshot;
  std::vector<std::string> queued;
};
EnginePoll pollOwningTheEngine(double now) {
  auto clock = std::make_shared<ManualClock>(now);
  auto monitor = Monitor::create({true, {}, {}, std::make_shared<ManualExecutor>(clock)});
  EXPECT_TRUE(monitor->sync([](Monitor& m) { return m.engine().owner(); }));
  EnginePoll result{monitor->pollOnce(), {}};
  for (const auto& item : monitor->sync([](Monitor& m) { return m.engine().items(); })) {
    result.queued.push_back(item.sessionId + "@" + item.profileId);
  }
  return result;
}

TEST(MonitorPollDesktop, HiddenAccountsChatsNeverReachTheRetryEngine) {
  DesktopHome home;
  const double now = home.now().seconds;
  const std::string shownCli = "33333333-3333-4333-8333-333333333333";
  const std::string hiddenCli = "44444444-4444-4444-8444-444444444444";
  home.record("a-work", "shown", 300, "/srv/app", shownCli);
  home.record("b-side", "hidden", 300, "/srv/app", hiddenCli);
  home.transcript(
      shownCli, {transcript_test::userPrompt(now - 400, "go"), rateLimited(now - 300, now + 7200)});
  home.transcript(hiddenCli, {transcript_test::userPrompt(now - 400, "go"),
                              rateLimited(now - 300, now + 7200)});
  fs::create_directories(home.home() / ".local/share/nimbrel");
  core_test::putFile(home.home() / ".local/share/nimbrel/config.json",
                     nlohmann::json{{"hiddenAccounts", {DesktopHome::keyOf("b-side")}}}.dump());

  const auto [snapshot, queued] = pollOwningTheEngine(now);
  EXPECT_EQ(queued, std::vector<std::string>{"shown@a-work"});
  EXPECT_EQ(snapshot.queue.size(), 1u);
}

TEST(MonitorPollDesktop, StoppedChatsBeyondTheShownOnesStillReachTheRetryEngine) {
  // Twelve desktop chats stopped by a limit in one account, each older than the one before:
  // the account shows ten, and the retry engine takes all twelve.
  DesktopHome home;
  const double now = home.now().seconds;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    char cli[37];
    std::snprintf(cli, sizeof cli, "%08d-5555-4555-8555-555555555555", i);
    const std::string chat = "stopped-" + std::to_string(i);
    const double age = 300 + 10 * i;
    home.record("a-work", chat, age, "/srv/app", std::string(cli));
    home.transcript(cli, {transcript_test::userPrompt(now - age - 100, "go"),
                          rateLimited(now - age, now + 7200)});
    expected.push_back(chat + "@a-work");
  }

  const auto [snapshot, queued] = pollOwningTheEngine(now);
  std::vector<std::string> sorted = queued;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  const auto account = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                                    [](const AccountStatus& a) { return a.id() == "a-work"; });
  ASSERT_NE(account, snapshot.accounts.end());
  ASSERT_EQ(account->sessions.size(), 10u);
  EXPECT_EQ(account->sessions.front().info.id, "stopped-0");
  EXPECT_EQ(account->sessions.back().info.id, "stopped-9");
}

}  // namespace
}  // namespace nimbrel::monitor_poll_desktop_test
