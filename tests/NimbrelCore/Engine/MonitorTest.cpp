#include "NimbrelCore/Engine/Monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::monitor_test {
namespace {

using core_test::EnvScope;
using core_test::putFile;
using core_test::TestHome;
namespace fs = std::filesystem;

struct ManualMonitor {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000);
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>(clock);
  std::shared_ptr<Monitor> monitor;
  int snapshots = 0;

  explicit ManualMonitor(const std::string& configJson = "") {
    if (!configJson.empty()) putFile(Paths::config(), configJson);
    monitor = Monitor::create({false, {}, {}, queue});
    monitor->onSnapshot = [this](const Snapshot&) { ++snapshots; };
  }
};

TEST(Monitor, PollIntervalFollowsTheSettings) {
  struct Case {
    std::string config;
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
  m.queue->advance(1);
  EXPECT_EQ(m.snapshots, 3);
}

TEST(Monitor, DeadlinesArmATimerOnlyWhenEventDrivenAndSoonerThanThePoll) {
  TestHome home;
  ManualMonitor m(R"({"eventDriven":true})");
  const Date now{m.clock->now()};
  m.monitor->sync([&](Monitor& monitor) {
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
  std::filesystem::last_write_time(
      Paths::config(), std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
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
  for (int i = 0; i < 200 && seen.load() < 2; ++i) usleep(5000);
  EXPECT_GE(seen.load(), 2);
  monitor->stop();
  EXPECT_EQ(monitor->sync([](Monitor& m) { return m.pollCount(); }) >= 2, true);
}

// Work on the monitor queue holds the monitor while it runs. Once closed, the monitor's owner
// holds the last reference: the monitor goes on the owner's thread, never later on the queue's.
TEST(Monitor, CloseWaitsForTheQueuesWorkAndLeavesTheOwnerTheLastReference) {
  TestHome home;
  auto monitor = Monitor::create({});
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool release = false;
  monitor->perform([&](Monitor&) {
    std::unique_lock hold(mutex);
    running = true;
    changed.notify_all();
    changed.wait_for(hold, wait_test::kPatience, [&] { return release; });
  });
  {
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, wait_test::kPatience, [&] { return running; }));
  }
  std::thread releaser([&] {
    usleep(50'000);
    std::lock_guard hold(mutex);
    release = true;
    changed.notify_all();
  });
  monitor->close();
  releaser.join();
  std::weak_ptr<Monitor> weak = monitor;
  EXPECT_EQ(weak.use_count(), 1);
  monitor->perform([](Monitor&) { ADD_FAILURE() << "work ran after close"; });
  monitor->signal(true);
  monitor.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Monitor, NonOwnersNeverTryTheEngineLock) {
  TestHome home;
  ManualMonitor m;
  EXPECT_FALSE(m.monitor->engine().owner());
  EXPECT_FALSE(std::filesystem::exists(Paths::engineLock()));
}

// Run by MonitorProcess in a fresh process of this binary: an owning monitor that polls
// once, says whether it owns the engine, polls and says so again at each "p" on its input, and
// stops when its input closes.
TEST(Probe, DISABLED_OwningMonitor) {
  auto clock = std::make_shared<ManualClock>(1'800'000'000);
  auto monitor = Monitor::create({true, {}, {}, std::make_shared<ManualExecutor>(clock)});
  std::cout << "probe owner=" << monitor->pollOnce().engineOwner << std::endl;
  char byte;
  while (::read(0, &byte, 1) > 0) {
    if (byte == 'p') std::cout << "probe owner=" << monitor->pollOnce().engineOwner << std::endl;
  }
  monitor->stop();
}

// A process of its own (a flock held by this test process would be shared with its forks)
// that holds an owning monitor until finish().
class MonitorProcess {
 public:
  MonitorProcess() {
    EnvScope quiet({{"GTEST_OUTPUT", std::nullopt}});
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=Probe.DISABLED_OwningMonitor",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }
  ~MonitorProcess() {
    (void)finish();
    if (output_ >= 0) ::close(output_);
  }
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;

  // Whether its monitor owns the engine, as its snapshot says; nothing when it said nothing.
  std::optional<bool> owner() {
    std::string line;
    while (pid_ > 0) {
      pollfd ready{output_, POLLIN, 0};
      char byte;
      if (::poll(&ready, 1, 30'000) <= 0 || ::read(output_, &byte, 1) != 1) break;
      if (byte != '\n') {
        line.push_back(byte);
        continue;
      }
      if (line == "probe owner=1") return true;
      if (line == "probe owner=0") return false;
      line.clear();
    }
    return std::nullopt;
  }

  // Has it poll again and say whether it still owns the engine.
  std::optional<bool> ownerAfterPoll() {
    if (input_ < 0 || ::write(input_, "p", 1) != 1) return std::nullopt;
    return owner();
  }

  // Closes its input, so it stops its monitor and exits; true when it exited cleanly.
  bool finish() {
    if (pid_ <= 0) return false;
    ::close(input_);
    input_ = -1;
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

TEST(Monitor, OneProcessAtATimeOwnsTheEngine) {
  TestHome home;
  MonitorProcess first, second;
  const auto firstOwns = first.owner(), secondOwns = second.owner();
  ASSERT_TRUE(firstOwns && secondOwns);
  ASSERT_NE(*firstOwns, *secondOwns);  // exactly one of the two
  MonitorProcess& owner = *firstOwns ? first : second;
  MonitorProcess& other = *firstOwns ? second : first;

  // Once the owner is gone a new monitor owns, though the other one still runs.
  EXPECT_TRUE(owner.finish());
  MonitorProcess next;
  EXPECT_EQ(next.owner(), true);
  EXPECT_TRUE(next.finish());
  EXPECT_TRUE(other.finish());
}

// engine.lock removed under a running owner: the next process takes a new file, and the first
// one sees at its next poll that the path names another file, and owns the engine no more.
TEST(Monitor, AnOwnerWhoseLockFileIsGoneStopsOwning) {
  TestHome home;
  MonitorProcess first;
  ASSERT_EQ(first.owner(), true);
  ASSERT_TRUE(fs::remove(Paths::engineLock()));
  MonitorProcess second;
  EXPECT_EQ(second.owner(), true);
  EXPECT_EQ(first.ownerAfterPoll(), false);
  EXPECT_EQ(second.ownerAfterPoll(), true);
  EXPECT_TRUE(first.finish());
  EXPECT_TRUE(second.finish());
}

void setModified(const fs::path& file, Date at) {
  const timespec times[2] = {{static_cast<time_t>(at.seconds), 0},
                             {static_cast<time_t>(at.seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::string assistantLine(Date at, const std::string& id, int input) {
  return R"({"type":"assistant","timestamp":")" + formatIso8601(at).value_or("") +
         R"(","message":{"id":")" + id +
         R"(","model":"claude-x","stop_reason":"end_turn","usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":0},"content":[]}})" + "\n";
}

TEST(Monitor, StopSavesTheScanCacheAndTheOwnersState) {
  TestHome home;
  const std::string cliId = "aaaaaaaa-0000-4000-8000-000000000001";
  const fs::path projects = home.scratch() / "projects";
  const fs::path transcript = projects / "-home-me-app" / (cliId + ".jsonl");
  fs::create_directories(transcript.parent_path());
  {
    ManualMonitor m;
    const Date now{m.clock->now()};
    SessionInfo chat;
    chat.id = "chat-1";
    chat.cliSessionId = cliId;
    chat.lastActivityAt = now - 10;
    putFile(transcript, assistantLine(now - 100, "a1", 10));
    setModified(transcript, now - 100);
    std::string saved;
    m.monitor->sync([&](Monitor& monitor) {
      monitor.scanner().setProjectsDirs({projects});
      ASSERT_TRUE(monitor.scanner().scan({chat}, now));  // the first change is saved at once
      monitor.scanner().waitForSave();
      saved = core_test::contentOf(Paths::scanCache());
      std::ofstream(transcript, std::ios::app) << assistantLine(now - 50, "a2", 200);
      setModified(transcript, now - 50);
      ASSERT_TRUE(monitor.scanner().scan({chat}, now));  // a later one waits
      EXPECT_TRUE(monitor.scanner().dirty());
    });
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(core_test::contentOf(Paths::scanCache()), saved);

    m.monitor->stop();
    TranscriptScanner reloaded(Paths::scanCache(), projects);
    EXPECT_EQ(reloaded.buckets("chat-1").sum(Date::distantPast(), Date::distantFuture()).raw, 210);
    EXPECT_FALSE(fs::exists(Paths::state()));  // only the engine's owner writes its state
  }

  MonitorProcess owner;
  ASSERT_EQ(owner.owner(), true);
  fs::remove(Paths::state());
  EXPECT_TRUE(owner.finish());
  EXPECT_TRUE(fs::exists(Paths::state()));
}

}  // namespace
}  // namespace nimbrel::monitor_test
