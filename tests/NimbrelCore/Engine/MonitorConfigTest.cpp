/*
 * Checks how a monitor changes its settings: a change is applied to what the file holds, saved,
 * and then taken over, or else file, settings and poll count stay as they were. The monitor runs
 * on a manual queue and clock, so its work happens only when a test runs the queue. Each test has
 * its own temporary home, made before the monitor because the monitor loads the settings file when
 * it is created.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <variant>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::monitor_config_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

// The order of the fields matters: the queue is built on the clock and the monitor on the queue,
// and fields are initialised in the order they are declared.
struct ManualMonitor {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000);
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>(clock);
  std::shared_ptr<Monitor> monitor = Monitor::create({false, {}, {}, queue});

  // Applies the change and runs the queue until it is idle; gives what `done` received.
  std::optional<Monitor::ConfigOutcome> update(Monitor::ConfigChange change) {
    std::optional<Monitor::ConfigOutcome> result;
    monitor->updateConfig(std::move(change),
                          [&](const Monitor::ConfigOutcome& outcome) { result.emplace(outcome); });
    // The callback writes to a local variable by reference, so the queue has to run before this
    // method returns. An empty result means that the callback was never called.
    queue->runReady();
    return result;
  }
  std::int64_t polls() {
    return monitor->sync([](Monitor& m) { return m.pollCount(); });
  }
};

void setPollSeconds(Config& settings) {
  settings.pollSeconds = 42;
}

// An outcome holds the saved settings, a ConfigError for a file that can't be read, or a general
// Error. A missing file counts as saveable, but a dangling link does not, although following it
// finds no file either.
TEST(MonitorConfig, UpdateSavesOrLeavesEverythingAsItWas) {
  Config unwritable;
  unwritable.pollSeconds = std::numeric_limits<double>::infinity();

  struct Case {
    const char* name;
    std::function<void(const TestHome&)> prepare;  // runs once the monitor has loaded
    Monitor::ConfigChange change;
    bool saves;
    // Tells the two kinds of failure apart. It stays false for the settings that cannot be
    // written, where the file itself is fine.
    bool unreadable = false;
  } cases[] = {
      {"missing file", [](const TestHome&) { fs::remove(Paths::config()); }, setPollSeconds, true},
      {"readable file", [](const TestHome&) { putFile(Paths::config(), R"({"maxAttempts":5})"); },
       setPollSeconds, true},
      {"broken file", [](const TestHome&) { putFile(Paths::config(), "{ broken"); }, setPollSeconds,
       false, true},
      {"wrong type", [](const TestHome&) { putFile(Paths::config(), R"({"maxAttempts":"3"})"); },
       setPollSeconds, false, true},
      {"folder in its place",
       [](const TestHome&) {
         fs::remove(Paths::config());
         fs::create_directory(Paths::config());
       },
       setPollSeconds, false, true},
      {"dangling link",
       [](const TestHome& home) {
         fs::remove(Paths::config());
         fs::create_symlink(home.scratch() / "nowhere.json", Paths::config());
       },
       setPollSeconds, false, true},
      {"settings that cannot be written",
       [](const TestHome&) { putFile(Paths::config(), R"({"maxAttempts":5})"); },
       [](Config& settings) { settings.pollSeconds = std::numeric_limits<double>::infinity(); },
       false},
  };
  for (const auto& c : cases) {
    TestHome home;
    ManualMonitor m;
    const Config before = m.monitor->config();
    c.prepare(home);
    // Looks at the link itself and not at its target, so the dangling link is seen as a link and
    // can be compared again after the update.
    const auto type = fs::symlink_status(Paths::config()).type();
    const std::string content =
        type == fs::file_type::regular ? contentOf(Paths::config()) : std::string();
    // Read before the update, so that the one poll a successful save brings, or none after a
    // failure, can be counted exactly.
    const auto polls = m.polls();

    const auto outcome = m.update(c.change);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(std::holds_alternative<Config>(*outcome), c.saves) << c.name;
    if (c.saves) {
      EXPECT_EQ(m.monitor->config().pollSeconds, 42) << c.name;
      // The file and the settings in memory must agree after a save, not just the changed field.
      EXPECT_EQ(Config::load(Paths::config()), m.monitor->config()) << c.name;
      EXPECT_EQ(m.polls(), polls + 1) << c.name;
      continue;
    }
    EXPECT_EQ(std::holds_alternative<Monitor::ConfigError>(*outcome), c.unreadable) << c.name;
    if (const auto* other = std::get_if<Error>(&*outcome)) {
      EXPECT_FALSE(other->message.empty()) << c.name;
    }
    // The change had already been applied to some copy when the write failed in the last case, so
    // this shows that the monitor did not adopt it.
    EXPECT_EQ(m.monitor->config(), before) << c.name;
    EXPECT_EQ(m.polls(), polls) << c.name;
    EXPECT_EQ(fs::symlink_status(Paths::config()).type(), type) << c.name;
    if (type == fs::file_type::regular) {
      EXPECT_EQ(contentOf(Paths::config()), content) << c.name;
    }
    if (type == fs::file_type::symlink) {
      // Writing through the link would have created its target.
      EXPECT_FALSE(fs::exists(home.scratch() / "nowhere.json"));
    }
  }
}

TEST(MonitorConfig, UnreadableFileGivesTheReasonAndHandEditsAreKept) {
  TestHome home;
  ManualMonitor m;
  putFile(Paths::config(), "{ broken");
  auto outcome = m.update(setPollSeconds);
  ASSERT_TRUE(outcome);
  const auto* error = std::get_if<Monitor::ConfigError>(&*outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, Monitor::ConfigError::unreadable);
  EXPECT_NE(Monitor::message(*error).find("wasn't overwritten"), std::string::npos);

  // Stands for an edit by hand while the monitor runs. The update reads the file again, so 7
  // survives next to the new 42, and the failure before it does not get in the way.
  putFile(Paths::config(), R"({"maxAttempts":7,"profiles":{"default":{"name":"Home"}}})");
  outcome = m.update(setPollSeconds);
  ASSERT_TRUE(outcome && std::holds_alternative<Config>(*outcome));
  EXPECT_EQ(std::get<Config>(*outcome).maxAttempts, 7);
  EXPECT_EQ(std::get<Config>(*outcome).pollSeconds, 42);
  EXPECT_EQ(m.monitor->config().maxAttempts, 7);
}

// The mode is the only field that may change. With no file the new entry holds nothing else, and
// an existing entry keeps its name and its hidden flag.
TEST(MonitorConfig, RetryModeKeepsTheEntryOrWritesOnlyTheMode) {
  TestHome home;
  ManualMonitor m;
  fs::remove(Paths::config());
  m.monitor->setRetryMode(RetryMode::cli, "default");
  m.queue->runReady();
  ProfileConfig onlyMode;
  onlyMode.retryMode = RetryMode::cli;
  EXPECT_EQ(Config::load(Paths::config())->profiles.at("default"), onlyMode);

  putFile(Paths::config(), R"({"profiles":{"p":{"name":"Work","hidden":true,"retryMode":"ui"}}})");
  m.monitor->setRetryMode(RetryMode::cli, "p");
  m.queue->runReady();
  const ProfileConfig kept{"Work", true, RetryMode::cli};
  EXPECT_EQ(Config::load(Paths::config())->profiles.at("p"), kept);
  EXPECT_EQ(m.monitor->config().profiles.at("p"), kept);
}

TEST(MonitorConfig, TurningEventsOffStopsTheWatcherAndTheDeadlineTimer) {
  TestHome home;
  // Written before the monitor is created, so that it starts with events on.
  putFile(Paths::config(), R"({"eventDriven":true})");
  ManualMonitor m;
  m.monitor->start();
  m.queue->runReady();
  const Date now{m.clock->now()};
  // Arms a timer for a deadline 5 seconds ahead, so that there is one to remove when events are
  // turned off.
  m.monitor->sync([&](Monitor& monitor) { monitor.armDeadline({now + 5}, now); });
  ASSERT_TRUE(m.monitor->sync([](Monitor& monitor) { return monitor.isWatching(); }));
  ASSERT_TRUE(m.monitor->sync([](Monitor& monitor) { return monitor.hasDeadlineTimer(); }));
  // With events on, the regular timer is only a backstop. Without them polling has to find the
  // changes, so the interval becomes 15 below.
  ASSERT_EQ(m.monitor->sync([](Monitor& monitor) { return monitor.timerInterval(); }),
            Monitor::backstopSeconds);

  const auto outcome = m.update([](Config& settings) { settings.eventDriven = false; });
  ASSERT_TRUE(outcome && std::holds_alternative<Config>(*outcome));
  m.monitor->sync([](Monitor& monitor) {
    EXPECT_FALSE(monitor.isWatching());
    EXPECT_FALSE(monitor.hasDeadlineTimer());
    EXPECT_EQ(monitor.timerInterval(), 15);
  });
  m.monitor->stop();
}

}  // namespace
}  // namespace nimbrel::monitor_config_test
