/*
 * Tests when Monitor polls and how it treats its configuration file. ManualMonitor runs a Monitor
 * on a simulated clock and counts its snapshots, so a test moves the time and checks whether the
 * count rose. The TestHome has to come before the monitor, because building the monitor may
 * already write the configuration. One test uses a real queue instead and waits briefly for its
 * polls.
 */
#include "NimbrelCore/Monitor.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CoreTestSupport.hpp"
#include "NimbrelCore/Paths.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel {
namespace {

using core_test::putFile;
using core_test::TestHome;

struct ManualMonitor {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000);
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>(clock);
  std::shared_ptr<Monitor> monitor;
  int snapshots = 0;

  explicit ManualMonitor(const std::string& configJson = "") {
    // The file has to exist before create runs, since create writes the defaults when there is
    // none; an empty configJson leads to that case.
    if (!configJson.empty()) putFile(Paths::config(), configJson);
    monitor = Monitor::create({false, {}, {}, queue});
    monitor->onSnapshot = [this](const Snapshot&) { ++snapshots; };
  }
};

TEST(Monitor, PollIntervalFollowsTheSettings) {
  struct Case {
    std::string config;
    // A missing pollSeconds counts as 15. Without events the interval is at least 3 s, so 1
    // becomes 3; with events it is at least 30 s, so 10 becomes 30 while 45 stays.
    double interval;
  } cases[] = {
      {R"({"eventDriven":false})", 15},
      {R"({"eventDriven":true})", 30},
      {R"({"pollSeconds":1,"eventDriven":false})", 3},
      {R"({"pollSeconds":10,"eventDriven":true})", 30},
      {R"({"pollSeconds":45,"eventDriven":true})", 45},
  };
  for (const auto& c : cases) {
    TestHome home;
    ManualMonitor m(c.config);
    m.monitor->start();
    m.queue->runReady();
    EXPECT_EQ(m.snapshots, 1) << c.config;  // the first poll runs at once
    EXPECT_EQ(m.monitor->timerInterval(), c.interval) << c.config;
    m.queue->advance(c.interval - 0.001);
    EXPECT_EQ(m.snapshots, 1) << c.config;
    m.queue->advance(0.001);
    EXPECT_EQ(m.snapshots, 2) << c.config;
    m.monitor->stop();
    m.queue->advance(c.interval * 3);
    EXPECT_EQ(m.snapshots, 2) << c.config;
  }
}

TEST(Monitor, SignalsAreMergedIntoOneDelayedPoll) {
  TestHome home;
  ManualMonitor m;
  m.monitor->signal(false);
  m.queue->runReady();
  EXPECT_EQ(m.snapshots, 1);  // the first request polls at once
  m.queue->advance(0.1);
  // These come 0.1 s after a poll, so they have to wait. At 0.248 s nothing has run and at 0.252 s
  // one poll has: the spacing is about 0.25 s, and five signals cost one poll.
  for (int i = 0; i < 5; ++i) m.monitor->signal(false);
  m.queue->runReady();
  EXPECT_EQ(m.snapshots, 1);
  m.queue->advance(0.148);
  EXPECT_EQ(m.snapshots, 1);
  m.queue->advance(0.004);
  EXPECT_EQ(m.snapshots, 2);

  // An urgent request replaces a waiting later poll.
  m.monitor->signal(false);
  m.queue->runReady();
  m.queue->advance(0.01);
  m.monitor->signal(true);
  m.queue->runReady();
  m.queue->advance(0.02);
  EXPECT_EQ(m.snapshots, 2);
  m.queue->advance(0.04);
  EXPECT_EQ(m.snapshots, 3);
  // The later poll that was replaced would have run within this second, so the unchanged count
  // shows that it was dropped.
  m.queue->advance(1);
  EXPECT_EQ(m.snapshots, 3);
}

TEST(Monitor, DeadlinesArmATimerOnlyWhenEventDrivenAndSoonerThanThePoll) {
  TestHome home;
  ManualMonitor m(R"({"eventDriven":true})");
  const Date now{m.clock->now()};
  m.monitor->sync([&](Monitor& monitor) {
    // The monitor was not started, so the snapshots here come from deadlines alone. Times at or
    // before now are ignored. A deadline in 40 s is remembered but gets no timer, since the 30 s
    // poll interval is shorter; of 20 s and 25 s the earlier one gets it.
    monitor.armDeadline({now - 1, now}, now);
    EXPECT_FALSE(monitor.nextDeadline());
    EXPECT_FALSE(monitor.hasDeadlineTimer());
    monitor.armDeadline({now + 40}, now);
    EXPECT_EQ(monitor.nextDeadline(), now + 40);
    EXPECT_FALSE(monitor.hasDeadlineTimer());
    monitor.armDeadline({now + 20, now + 25}, now);
    EXPECT_TRUE(monitor.hasDeadlineTimer());
  });
  m.queue->advance(19.99);
  EXPECT_EQ(m.snapshots, 0);
  m.queue->advance(0.02);
  EXPECT_EQ(m.snapshots, 1);  // the deadline asks for an urgent poll

  m.monitor->sync([&](Monitor& monitor) {
    monitor.armDeadline({Date{m.clock->now()} + 0.005}, Date{m.clock->now()});
  });
  m.queue->advance(0.009);
  EXPECT_EQ(m.snapshots, 1);  // never sooner than 10 ms, then the urgent spacing applies
  m.queue->advance(0.06);
  EXPECT_EQ(m.snapshots, 2);

  TestHome other;
  ManualMonitor off(R"({"eventDriven":false})");
  off.monitor->sync([&](Monitor& monitor) {
    // One second is sooner than the 15 s poll, but without events the deadline is merely
    // remembered.
    monitor.armDeadline({now + 1}, now);
    EXPECT_EQ(monitor.nextDeadline(), now + 1);
    EXPECT_FALSE(monitor.hasDeadlineTimer());
  });
}

TEST(Monitor, PicksUpAChangedConfigOnItsNextPoll) {
  TestHome home;
  ManualMonitor m(R"({"eventDriven":false,"pollSeconds":15})");
  m.monitor->start();
  m.queue->runReady();
  EXPECT_EQ(m.monitor->timerInterval(), 15);
  putFile(Paths::config(), R"({"eventDriven":false,"pollSeconds":60,"hiddenAccounts":["x"]})");
  // The two writes can follow each other so closely that they get the same file time; moving it 5
  // s ahead makes the change visible.
  std::filesystem::last_write_time(
      Paths::config(), std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  // This poll still runs on the 15 s timer, loads the new file and moves the timer to 60 s,
  // counted from here.
  m.queue->advance(15);
  EXPECT_EQ(m.monitor->config().pollSeconds, 60);
  EXPECT_EQ(m.monitor->timerInterval(), 60);
  const int before = m.snapshots;
  m.queue->advance(59);
  EXPECT_EQ(m.snapshots, before);
  m.queue->advance(1);
  EXPECT_EQ(m.snapshots, before + 1);
  m.monitor->stop();
}

TEST(Monitor, WritesDefaultsOnlyWhenTheConfigIsMissing) {
  TestHome home;
  {
    ManualMonitor m;
    EXPECT_TRUE(std::filesystem::exists(Paths::config()));
  }
  // A file that cannot be parsed is left as it is, both on creation and on a poll, so its contents
  // are not lost. The defaults then apply in memory: pollSeconds is 15.
  putFile(Paths::config(), "{ broken");
  ManualMonitor m;
  EXPECT_EQ(core_test::contentOf(Paths::config()), "{ broken");
  EXPECT_EQ(m.monitor->config().pollSeconds, 15);
  const Snapshot snapshot = m.monitor->pollOnce();
  EXPECT_FALSE(snapshot.engineOwner);
  EXPECT_EQ(core_test::contentOf(Paths::config()), "{ broken");
}

TEST(Monitor, ARealQueueHandsOutSnapshotsAndStopsCleanly) {
  TestHome home;
  auto monitor = Monitor::create({});
  std::atomic<int> seen{0};
  monitor->onSnapshot = [&](const Snapshot&) { ++seen; };
  const Snapshot snapshot = monitor->pollOnce();
  EXPECT_EQ(seen.load(), 1);
  EXPECT_GT(snapshot.at.seconds, 1.7e9);
  monitor->start();
  // Waits up to 200 * 5 ms = 1 s for the first poll after start.
  for (int i = 0; i < 200 && seen.load() < 2; ++i) usleep(5000);
  EXPECT_GE(seen.load(), 2);
  monitor->stop();
  EXPECT_EQ(monitor->sync([](Monitor& m) { return m.pollCount(); }) >= 2, true);
}

TEST(Monitor, NonOwnersNeverTryTheEngineLock) {
  TestHome home;
  ManualMonitor m;
  EXPECT_FALSE(m.monitor->engine().owner());
  EXPECT_FALSE(std::filesystem::exists(Paths::engineLock()));
}

}  // namespace
}  // namespace nimbrel
