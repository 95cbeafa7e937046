/*
 * Checks the process scan on a fake /proc tree with a manual clock, then on real child processes.
 * Processor use comes from the difference between two samples, so most tests take a sample, change
 * the figures, move the clock and sample again. The scan keeps baselines and identities between
 * samples, which makes the order of those steps matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "NimbrelCore/Health/HealthTestSupport.hpp"
#include "NimbrelCore/Health/ProcessScan.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::process_scan_test {
namespace {

using health_test::Child;
using health_test::FakeProc;

// The result points into `scanned`, so the vector must outlive its use.
const ScannedProcess* find(const std::vector<ScannedProcess>& scanned, int pid) {
  for (const auto& s : scanned) {
    if (s.sample.pid == pid) return &s;
  }
  return nullptr;
}

class FixtureScan : public ::testing::Test {
 protected:
  FakeProc proc;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5000);
  std::shared_ptr<ProcFS> procfs;
  std::unique_ptr<ProcessScan> scan;

  // Called by each test, since ticks() below needs the procfs made here.
  void start() {
    procfs = std::make_shared<ProcFS>(proc.root());
    scan = std::make_unique<ProcessScan>(procfs, clock, ::getuid());
  }
  std::uint64_t ticks(double seconds) const {
    return static_cast<std::uint64_t>(seconds * static_cast<double>(procfs->ticksPerSecond()));
  }
};

TEST_F(FixtureScan, ReadsFiguresAndProcessorUse) {
  proc.put({.pid = 10, .comm = "busy", .exe = "/usr/bin/busy", .rssAnonKB = 1000, .swapKB = 24});
  proc.put({.pid = 11, .comm = "kworker-ish"});
  proc.put({.pid = 12, .uid = ::getuid() + 1});
  proc.put({.pid = 13, .state = 'Z'});
  start();
  auto first = scan->sample();
  // Another user's process and the zombie are left out.
  ASSERT_EQ(first.size(), 2u);
  // The footprint is anonymous memory plus swap: 1000 + 24 kB = 1024 * 1024 bytes.
  EXPECT_EQ(first[0].sample, (ProcSample{10, 1, "busy", "/usr/bin/busy", 1024 * 1024, 0, 10}));
  EXPECT_EQ(first[0].cpu, 0) << "first sight is 0";
  EXPECT_EQ(first[1].sample.name, "kworker-ish") << "no exe: the kernel's name";
  EXPECT_EQ(first[1].sample.path, "");

  proc.put({.pid = 10, .exe = "/usr/bin/busy", .cpuTicks = ticks(2.5)});
  proc.put({.pid = 11, .cpuTicks = ticks(10)});
  clock->advance(5);
  auto second = scan->sample();
  // 2.5 s of processor time in 5 s is 50 %. 10 s in the same span is 200 %, as more than one core
  // can be busy.
  EXPECT_DOUBLE_EQ(find(second, 10)->cpu, 50);
  EXPECT_DOUBLE_EQ(find(second, 11)->cpu, 200);

  // Less time than before: another process; it becomes the new baseline.
  proc.put({.pid = 11, .cpuTicks = ticks(1)});
  clock->advance(5);
  EXPECT_EQ(find(scan->sample(), 11)->cpu, 0);
  proc.put({.pid = 11, .cpuTicks = ticks(3.5)});
  clock->advance(5);
  // Measured from the new baseline: 3.5 - 1 = 2.5 s in 5 s.
  EXPECT_DOUBLE_EQ(find(scan->sample(), 11)->cpu, 50);
}

TEST_F(FixtureScan, AReusedPidStartsFromZero) {
  proc.put({.pid = 20, .cpuTicks = 100, .startTicks = 100});
  start();
  (void)scan->sample();
  // Another process took pid 20 and has already used more time than the old one.
  proc.put({.pid = 20, .cpuTicks = 500, .startTicks = 900});
  clock->advance(5);
  // The counter rose from 100 to 500, so the changed start time is the one sign of a new process.
  EXPECT_EQ(find(scan->sample(), 20)->cpu, 0);
}

TEST_F(FixtureScan, ReadsIdentitiesAgainWhenOldOrForANewStart) {
  proc.put({.pid = 30, .exe = "/opt/a"});
  start();
  EXPECT_EQ(scan->sample()[0].sample.path, "/opt/a");
  EXPECT_EQ(scan->identityReads(), 1u);
  proc.put({.pid = 30, .exe = "/opt/b"});
  clock->advance(119);
  EXPECT_EQ(scan->sample()[0].sample.path, "/opt/a");
  // Counts the reads of the last sample and not a running total: at 119 s the remembered path
  // still serves.
  EXPECT_EQ(scan->identityReads(), 0u);
  clock->advance(1);
  // 120 s after the first read the identity is too old and is read again.
  EXPECT_EQ(scan->sample()[0].sample.path, "/opt/b");
  proc.put({.pid = 30, .exe = "/opt/c", .startTicks = 700});
  clock->advance(1);
  // Just 1 s later, but the new start time makes the remembered identity useless at once.
  EXPECT_EQ(scan->sample()[0].sample.path, "/opt/c");
  proc.remove(30);
  proc.put({.pid = 31, .comm = ""});
  auto last = scan->sample();
  ASSERT_EQ(last.size(), 1u);
  // With neither an exe link nor a kernel name, the pid has to serve as the name.
  EXPECT_EQ(last[0].sample.name, "pid 31");
}

TEST(ProcessScan, ReadsRealChildren) {
  Child busy(health_test::busyLoop);
  Child sleeper([] {});
  Child heavy([] { health_test::holdMemory(200'000'000); });
  ProcessScan scan;
  auto heavyFootprint = [&] {
    auto scanned = scan.sample();
    const ScannedProcess* found = find(scanned, heavy.pid());
    return found ? found->sample.footprint : 0;
  };
  // The child needs time to fill its memory, so the scan is repeated until it shows.
  EXPECT_TRUE(wait_test::eventually([&] { return heavyFootprint() >= 200'000'000; }));

  auto first = scan.sample();
  ASSERT_TRUE(find(first, busy.pid()));
  double busyCpu = 0, sleeperCpu = 0;
  EXPECT_TRUE(wait_test::eventually([&] {
    // Leaves a measurable span between two samples for the busy child to use.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto next = scan.sample();
    const ScannedProcess* b = find(next, busy.pid());
    const ScannedProcess* s = find(next, sleeper.pid());
    if (!b || !s) return false;
    busyCpu = b->cpu;
    sleeperCpu = s->cpu;
    return busyCpu > sleeperCpu + 5;
  })) << busyCpu
      << " vs " << sleeperCpu;
  Child newest([] {});
  auto withNew = scan.sample();
  ASSERT_TRUE(find(withNew, newest.pid()));
  EXPECT_EQ(find(withNew, newest.pid())->cpu, 0);
}

}  // namespace
}  // namespace nimbrel::process_scan_test
