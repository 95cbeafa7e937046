/*
 * Drives SystemWatch through simulated time and checks what it samples, when it does so and in
 * what order it reports. The Watching fixture shares one manual clock between two manual
 * executors, one for sampling and one for measuring cleanable files. Work waits there until a test
 * calls runReady or advance, so time limits can be tested on both sides. A scripted probe and a
 * few counters show which work was repeated and which result was reused. The last test uses the
 * real system environment and waits for real threads.
 */
#include "NimbrelCore/Health/SystemWatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HealthTestSupport.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::system_watch_test {
namespace {

using health_test::FakeProc;

// Reads memory, swap and pressure from the fixture tree; the disk is scripted and counted.
class CountingProbe : public SystemProbe {
 public:
  explicit CountingProbe(const std::filesystem::path& proc)
      : SystemProbe(Sources{proc, proc / "no-sys", "/",
                            [](double* averages, int) {
                              averages[0] = 0.5;
                              averages[1] = 1.25;
                              averages[2] = 2;
                              return 3;
                            },
                            [] { return 4L; }}) {}

  DiskFigures disk() const override {
    ++reads;
    return figures;
  }

  // Mutable because disk() is const in the base class yet has to count its calls.
  mutable int reads = 0;
  DiskFigures figures{100'000'000'000, 500'000'000'000};
};

class Watching : public ::testing::Test {
 protected:
  static constexpr double start = 1000;
  static constexpr std::int32_t claudePid = 100;

  Watching() {
    // 2000000 of 8000000 kB available is 25 %, enough for level ok. Used memory is 6000000 kB *
    // 1024 = 6144000000 bytes, used swap 1000000 kB * 1024 = 1024000000 bytes.
    files_test::putFile(proc_.root() / "meminfo",
                        "MemTotal: 8000000 kB\nMemAvailable: 2000000 kB\n"
                        "SwapTotal: 4000000 kB\nSwapFree: 3000000 kB\n");
    proc_.put({.pid = claudePid, .comm = "Claude", .rssAnonKB = 300000});
    // A child of the Claude process: the two are reported as one app, claude:100, while the editor
    // becomes an app of its own.
    proc_.put({.pid = 101, .ppid = claudePid, .comm = "Claude", .rssAnonKB = 100000});
    proc_.put({.pid = 200, .comm = "editor", .rssAnonKB = 50000});

    SystemWatch::Environment env;
    env.queue = queue_;
    env.measureQueue = measureQueue_;
    env.clock = clock_;
    env.probe = probe_;
    env.procfs = std::make_shared<ProcFS>(proc_.root());
    env.uid = ::getuid();
    env.self = 99999;
    env.instances = [this] {
      ++instanceLists_;
      return std::vector<ClaudeProcesses::Instance>{{claudePid, std::nullopt}};
    };
    env.measure = [this] {
      measuredOnItsQueue_ = measureQueue_->isCurrent() && !queue_->isCurrent();
      ++measurements_;
      return std::vector<CleanTarget>{{"npm", "npm cache", 4096}};
    };
    // The settings come through a function that reads settings_ when called, so a test can still
    // change them after the watch was built.
    watch_ = SystemWatch::create(
        [this] { return settings_; },
        [] {
          return std::vector<Profile>{{"default", "Home", Url::file("/nowhere", true), {}}};
        },
        env);
  }
  ~Watching() override {
    if (watch_) watch_->stop();
  }

  // Starts and runs the first sample, which comes at once.
  void begin() {
    watch_->start();
    queue_->runReady();
  }
  // Stops, lets the clock move without sampling, starts again.
  void pauseFor(double seconds) {
    // With the watch stopped, the clock is moved directly rather than through the queue, so the
    // gap itself adds no points; begin then adds exactly one.
    watch_->stop();
    clock_->advance(seconds);
    begin();
  }
  std::size_t historySize() const { return watch_->latest()->history.size(); }

  FakeProc proc_;
  // Declared before the executors because their initialisers use it, just as probe_ needs proc_ to
  // exist first.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(start);
  std::shared_ptr<ManualExecutor> queue_ = std::make_shared<ManualExecutor>(clock_);
  std::shared_ptr<ManualExecutor> measureQueue_ = std::make_shared<ManualExecutor>(clock_);
  std::shared_ptr<CountingProbe> probe_ = std::make_shared<CountingProbe>(proc_.root());
  SystemConfig settings_;
  int instanceLists_ = 0;
  int measurements_ = 0;
  bool measuredOnItsQueue_ = false;
  // Declared last so that the fixture lets go of the watch before the members its lambdas refer to
  // are destroyed.
  std::shared_ptr<SystemWatch> watch_;
};

TEST_F(Watching, AReadingHoldsTheFiguresAndTheApps) {
  settings_.autoAct.enabled = true;
  settings_.autoAct.quitApps = {"pid:200"};
  settings_.autoAct.forceIfStuck = true;
  EXPECT_EQ(watch_->latest(), std::nullopt);
  begin();
  auto reading = watch_->latest();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->at, Date{start});
  EXPECT_EQ(reading->level, HealthLevel::ok);
  EXPECT_EQ(reading->memTotal, 8192000000);
  EXPECT_EQ(reading->memUsed, 6144000000);
  EXPECT_EQ(reading->swapUsed, 1024000000);
  EXPECT_EQ(reading->swapTotal, 4096000000);
  EXPECT_EQ(reading->diskFree, 100'000'000'000);
  EXPECT_EQ(reading->load1, 0.5);
  EXPECT_EQ(reading->load5, 1.25);
  EXPECT_EQ(reading->cores, 4);
  EXPECT_EQ(reading->thermal, "unknown");
  EXPECT_EQ(reading->autoAct, settings_.autoAct.summary());
  EXPECT_TRUE(reading->cleanable.empty()) << "nothing measured yet";
  ASSERT_EQ(reading->apps.size(), 2u);
  EXPECT_EQ(reading->apps[0].id, "claude:100");
  EXPECT_EQ(reading->apps[0].name, "Claude \u00b7 Home");
  EXPECT_EQ(reading->apps[0].processes, 2);
  EXPECT_TRUE(reading->apps[0].canKill);
  EXPECT_EQ(reading->apps[1].id, "pid:200");
  EXPECT_EQ(
      reading->history,
      (std::vector<HealthPoint>{{Date{start}, 6144000000, 1024000000, 100'000'000'000, 0.5}}));
}

TEST_F(Watching, SamplesEveryFiveSecondsAndKeeps360Points) {
  begin();
  // The first sample and these 360 make 361 points, one over the limit, so the point at start
  // drops out and the newest lies at 360 * 5 = 1800 s.
  for (int i = 0; i < 360; ++i) queue_->advance(SystemWatch::interval);
  auto reading = watch_->latest();
  ASSERT_EQ(reading->history.size(), 360u);
  EXPECT_EQ(reading->history.front().at, Date{start + 5}) << "the first point is gone";
  EXPECT_EQ(reading->history.back().at, Date{start + 1800});
  EXPECT_EQ(reading->at, Date{start + 1800});
}

TEST_F(Watching, StartTwiceHasOneTimerAndStopStartKeepsTheHistory) {
  watch_->start();
  watch_->start();
  queue_->runReady();
  EXPECT_EQ(queue_->pendingTimers(), 1u);
  queue_->advance(10);
  EXPECT_EQ(historySize(), 3u);

  watch_->stop();
  EXPECT_EQ(queue_->pendingTimers(), 0u);
  queue_->advance(60);
  EXPECT_EQ(historySize(), 3u) << "no sample while stopped";
  begin();
  EXPECT_EQ(historySize(), 4u) << "a sample at once, after the kept ones";
  EXPECT_EQ(watch_->latest()->at, Date{start + 70});
  queue_->advance(5);
  EXPECT_EQ(historySize(), 5u);
}

TEST_F(Watching, ReadsTheDiskAgainAfter60SecondsOrWhenTheClockWentBack) {
  begin();
  EXPECT_EQ(probe_->reads, 1);
  probe_->figures.free = 40'000'000'000;
  for (int i = 0; i < 11; ++i) queue_->advance(5);
  EXPECT_EQ(probe_->reads, 1) << "55 s later the stored figure is reused";
  EXPECT_EQ(watch_->latest()->diskFree, 100'000'000'000);
  queue_->advance(5);
  EXPECT_EQ(probe_->reads, 2) << "read again at 60 s";
  EXPECT_EQ(watch_->latest()->diskFree, 40'000'000'000);

  // The last disk read was at start + 60. The next sample, at start + 5, therefore sees an age of
  // -55 s, which has to count as out of date; otherwise the old figure would stay in use until
  // start + 120.
  clock_->set(start);  // the wall clock goes back a minute
  queue_->advance(5);
  EXPECT_EQ(probe_->reads, 3);
  queue_->advance(5);
  EXPECT_EQ(probe_->reads, 3);

  watch_->refreshCleanable();
  queue_->advance(5);
  EXPECT_EQ(probe_->reads, 4) << "a refresh reads it at the next sample";
}

TEST_F(Watching, MeasuresOnItsOwnQueueHourlyAndNeverTwoAtOnce) {
  begin();
  EXPECT_EQ(measureQueue_->pendingWork(), 1u) << "the first sample starts a measurement";
  EXPECT_EQ(measurements_, 0) << "the sample does not wait for it";

  // 4000 s is past both the hourly and the ten-minute limit, but the first measurement is still
  // waiting, so neither the new sample nor wantCleanable may add another.
  pauseFor(4000);
  watch_->wantCleanable();
  EXPECT_EQ(measureQueue_->pendingWork(), 1u) << "one measurement at a time";

  measureQueue_->runReady();
  EXPECT_EQ(measurements_, 1);
  EXPECT_TRUE(measuredOnItsQueue_);
  // The hour counts from the end of a measurement. This one was queued at 1000 and ran at 5000, so
  // the next is due after 8600, not after 4600.
  const double finished = clock_->now();
  queue_->advance(5);
  EXPECT_EQ(watch_->latest()->cleanable, (std::vector<CleanTarget>{{"npm", "npm cache", 4096}}));

  pauseFor(finished + 3600 - clock_->now());
  EXPECT_EQ(measureQueue_->pendingWork(), 0u) << "exactly an hour after the last one ended";
  pauseFor(1);
  EXPECT_EQ(measureQueue_->pendingWork(), 1u);
  measureQueue_->runReady();
  EXPECT_EQ(measurements_, 2);
  EXPECT_EQ(historySize(), 5u) << "stopping kept every point";
}

TEST_F(Watching, LookingMeasuresAfterTenMinutesAndRefreshMeasuresAlways) {
  begin();
  measureQueue_->runReady();
  ASSERT_EQ(measurements_, 1);

  // Moves the clock without running the sampling queue, so no sample can start a measurement and
  // the pending count reflects wantCleanable alone.
  clock_->advance(600);
  watch_->wantCleanable();
  EXPECT_EQ(measureQueue_->pendingWork(), 0u) << "600 s is not older than 600 s";
  clock_->advance(1);
  watch_->wantCleanable();
  watch_->wantCleanable();
  EXPECT_EQ(measureQueue_->pendingWork(), 1u);

  watch_->refreshCleanable();
  EXPECT_EQ(measureQueue_->pendingWork(), 2u) << "a refresh queues behind the running one";
  measureQueue_->runReady();
  EXPECT_EQ(measurements_, 3);

  clock_->advance(601);
  watch_->wantCleanable();
  EXPECT_EQ(measureQueue_->pendingWork(), 1u) << "the periodic flag was cleared";
}

TEST_F(Watching, CallbacksComeAfterLatestHoldsTheReading) {
  probe_->figures.free = 10'000'000'000;  // under diskCriticalGB
  settings_.autoAct.enabled = true;
  settings_.autoAct.afterSeconds = 30;
  std::vector<std::string> calls;
  // Asks for latest() from inside the callback, so a reading that was stored after the callbacks
  // ran would fail here.
  auto record = [&](const std::string& what, const SystemHealth& reading) {
    EXPECT_EQ(watch_->latest(), reading) << what;
    calls.push_back(what + "@" + std::to_string(static_cast<int>(reading.at.seconds - start)));
  };
  watch_->onSample = [&](const SystemHealth& reading) { record("sample", reading); };
  watch_->onAlert = [&](HealthLevel level, const SystemHealth& reading) {
    EXPECT_EQ(level, HealthLevel::critical);
    record("alert", reading);
  };
  watch_->onAutoAct = [&](const SystemHealth& reading) { record("auto", reading); };
  begin();
  queue_->advance(120);
  std::vector<std::string> expected;
  // The disk is critical from the first sample on. The alert comes once that has lasted 60 s, and
  // the automatic action afterSeconds = 30 later, at 90 s. Both are reported once although the
  // level stays critical until 120 s, and both follow the sample of the same moment.
  for (int t = 0; t <= 120; t += 5) {
    expected.push_back("sample@" + std::to_string(t));
    if (t == 60) expected.push_back("alert@60");
    if (t == 90) expected.push_back("auto@90");
  }
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(watch_->latest()->reasons, (std::vector<std::string>{"disk 10 GB free"}));
}

TEST_F(Watching, RebuildsClaudeNamesOnlyAfterMoreThan30Seconds) {
  begin();
  EXPECT_EQ(instanceLists_, 1);
  queue_->advance(30);
  EXPECT_EQ(instanceLists_, 1) << "exactly 30 s later the names are kept";
  queue_->advance(5);
  EXPECT_EQ(instanceLists_, 2);
}

TEST_F(Watching, ATimerAfterTheWatchIsGoneDoesNothing) {
  begin();
  std::weak_ptr<SystemWatch> weak = watch_;
  // A timer and a measurement are still queued when the fixture drops its reference. The watch
  // must be gone at once, so neither may keep it alive, and the measurement must then do nothing.
  watch_.reset();
  EXPECT_TRUE(weak.expired());
  queue_->advance(20);
  measureQueue_->runReady();
  EXPECT_EQ(measurements_, 0);
}

TEST(SystemWatchOnRealQueues, SamplesThisMachineAndMeasuresOffTheSamplingQueue) {
  SystemWatch::Environment env = SystemWatch::systemEnvironment();
  std::atomic<int> measured{0};
  std::atomic<bool> onSamplingQueue{false};
  auto queue = env.queue;
  env.measure = [&] {
    // Set before measured is raised, so once the wait below sees measured == 1 this flag already
    // holds its answer.
    onSamplingQueue = queue->isCurrent();
    ++measured;
    return std::vector<CleanTarget>{};
  };
  auto watch = SystemWatch::create([] { return SystemConfig{}; },
                                   [] { return std::vector<Profile>{}; }, env);
  watch->start();
  EXPECT_TRUE(wait_test::eventually([&] { return watch->latest() && measured == 1; }));
  watch->stop();
  auto reading = watch->latest();
  ASSERT_TRUE(reading);
  EXPECT_GT(reading->memTotal, 0);
  EXPECT_GE(reading->cores, 1);
  EXPECT_GT(reading->diskTotal, 0);
  EXPECT_FALSE(reading->apps.empty()) << "at least this test runs";
  EXPECT_FALSE(onSamplingQueue);
}

}  // namespace
}  // namespace nimbrel::system_watch_test
