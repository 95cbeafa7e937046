#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::monitor_control_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

// A monitor on a manual queue over three configuration directories, two of them signed in.
struct ControlledMonitor {
  // The first two directories share one account and the third has none, which is what the usage
  // login test tells apart.
  explicit ControlledMonitor(const TestHome& home) {
    const CLIAccount account{"acct-1", std::nullopt, std::nullopt, std::nullopt};
    dirs = {CLIConfigDir(home.home() / ".claude", true, home.home(), account),
            CLIConfigDir(home.home() / ".claude-work", false, home.home(), account),
            CLIConfigDir(home.home() / ".claude-spare", false, home.home(), std::nullopt)};
    // Captures this object to count the requests, so the object must stay alive as long as the
    // store can send any.
    auto transport = [this](const HttpRequest&, std::stop_token) -> TransportResult {
      ++fetches;
      return TransportError{std::nullopt, "offline"};
    };
    store = std::make_shared<LiveUsageStore>(ClaudeCredentials::readFile,
                                             ClaudeCredentials::readFile, transport);
    // Hands out the directories afresh on each call, so the monitor sees the list as it is at that
    // time.
    monitor = Monitor::create({false, [this] { return dirs; }, store, queue});
  }
  std::int64_t polls() {
    return monitor->sync([](Monitor& m) { return m.pollCount(); });
  }

  std::vector<CLIConfigDir> dirs;
  // Atomic, so that requests may be counted on another thread than the one that reads the number.
  std::atomic<int> fetches{0};
  std::shared_ptr<LiveUsageStore> store;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000);
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>(clock);
  std::shared_ptr<Monitor> monitor;
};

// Prompts, stops, failed stops and the start and end of a session are stored. The other kinds are
// not, but they still lead to a poll.
TEST(MonitorControl, HooksKeepTheKindsThatTellTheStateAndEachAsksForAPoll) {
  TestHome home;
  ControlledMonitor m(home);
  using K = HookSignal::Kind;
  const std::pair<K, bool> kinds[] = {{K::userPromptSubmit, true}, {K::stop, true},
                                      {K::stopFailure, true},      {K::subagentStop, false},
                                      {K::notification, false},    {K::sessionStart, true},
                                      {K::sessionEnd, true},       {K::other, false}};
  int session = 0;
  for (const auto& [kind, kept] : kinds) {
    // A new session id for each kind keeps a signal stored earlier from being taken for this one.
    const std::string id = "s" + std::to_string(++session);
    const auto before = m.polls();
    m.monitor->hook(HookSignal{kind, id, std::nullopt, Date{m.clock->now()}});
    m.queue->runReady();
    // Gives a poll that is due a little after the hook time to run. More than one may happen, so
    // the count only has to grow.
    m.queue->advance(1);
    EXPECT_GT(m.polls(), before) << id;
    const auto stored = m.monitor->sync([&](Monitor& mon) { return mon.hookSignal(id); });
    EXPECT_EQ(stored.has_value(), kept) << id;
  }
  // A later kept hook of the same session replaces the earlier one.
  m.monitor->hook(HookSignal{K::userPromptSubmit, "same", std::nullopt, Date{m.clock->now()}});
  // Carries the same time as the signal before it, since the clock stands still. The one that
  // arrives later wins.
  m.monitor->hook(HookSignal{K::stop, "same", std::nullopt, Date{m.clock->now()}});
  m.queue->runReady();
  const auto last = m.monitor->sync([](Monitor& mon) { return mon.hookSignal("same"); });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, K::stop);
}

// A signal exactly 86400 seconds old is kept, and half a second more is enough to drop it.
TEST(MonitorControl, APollDropsHookSignalsOlderThanADay) {
  TestHome home;
  ControlledMonitor m(home);
  const double now = m.clock->now();
  for (const auto& [id, age] : {std::pair{"day", 86400.0}, std::pair{"older", 86400.5}}) {
    m.monitor->hook(HookSignal{HookSignal::Kind::stop, id, std::nullopt, Date{now - age}});
  }
  m.queue->runReady();
  m.monitor->sync([](Monitor& mon) { mon.poll(); });
  // If the clock had moved, the first signal would be past the limit too and the check below would
  // mean nothing.
  ASSERT_EQ(m.clock->now(), now);
  EXPECT_TRUE(m.monitor->sync([](Monitor& mon) { return mon.hookSignal("day"); }));
  EXPECT_FALSE(m.monitor->sync([](Monitor& mon) { return mon.hookSignal("older"); }));
}

// The terminal profile can be looked up at once, while desktop profiles are not known until a poll
// has found them.
TEST(MonitorControl, ProfilesBeforeTheFirstPoll) {
  TestHome home;
  ControlledMonitor m(home);
  const auto terminal = m.monitor->sync([](Monitor& mon) { return mon.profile("terminal"); });
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->id, "terminal");
  EXPECT_FALSE(m.monitor->sync([](Monitor& mon) { return mon.profile("default"); }));
  EXPECT_TRUE(m.monitor->desktopProfiles().empty());
}

// The folder .claude-work goes by the id "terminal:claude-work". The id written with the dot
// matches nothing.
TEST(MonitorControl, LoginReadsMatchTheFolderWithoutItsDot) {
  TestHome home;
  ControlledMonitor m(home);
  struct Case {
    std::string id;
    bool known;
  } cases[] = {{"terminal:claude-work", true},
               {"terminal:.claude-work", false},
               {"terminal:nowhere", false}};
  for (const auto& c : cases) {
    // A promise can be fulfilled only once, so each case needs its own.
    std::promise<std::optional<LiveUsageStore::Status>> answered;
    m.monitor->readClaudeLogin(c.id, [&](const std::optional<LiveUsageStore::Status>& status) {
      answered.set_value(status);
    });
    auto future = answered.get_future();
    // The manual queue is not run here, so the answer has to come without it. The wait has a
    // limit, so a missing answer fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.id;
    // An unknown id is answered as well, with an empty value, so a caller never waits in vain.
    EXPECT_EQ(future.get().has_value(), c.known) << c.id;
  }
  EXPECT_EQ(m.fetches, 0);  // no login in the folder: nothing to fetch with
}

TEST(MonitorControl, UsageLoginsLeaveOutDirectoriesWithoutAnAccount) {
  TestHome home;
  ControlledMonitor m(home);
  Config settings;
  // Set for one directory only. The other one shows that access is off unless it has been granted,
  // and the order of the directories is kept.
  settings.usageAccess["terminal:claude-work"] = UsageAccess::onRequest;
  const auto logins = m.monitor->usageLogins(settings);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].dir.profileId(), "terminal");
  EXPECT_EQ(logins[0].access, UsageAccess::off);
  EXPECT_EQ(logins[1].dir.profileId(), "terminal:claude-work");
  EXPECT_EQ(logins[1].access, UsageAccess::onRequest);
  EXPECT_EQ(m.fetches, 0);
}

}  // namespace
}  // namespace nimbrel::monitor_control_test
