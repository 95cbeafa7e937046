/*
 * Starts real child processes, hands their ids to a ProcessExits watcher and checks which exits it
 * reports, and how often. The watcher is given its list by calls made on a serial queue, and its
 * callback appends each reported id to a collector that the test thread waits on. Tests wait for a
 * report they expect by count, then let things settle before checking that no further one came.
 * The fixture owns the queue and the collector, while each test makes its own watcher and
 * children.
 */
#include "Platform/ProcessExits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/ChildProcessSupport.hpp"
#include "Platform/Processes.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::process_exits_test {
namespace {

using namespace std::chrono_literals;
using process_test::ShellChild;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using wait_test::kPatience;

// Collects reported ids in order of arrival, repeats included, so that a double report shows up in
// the comparison. The mutex guards the list because reports and checks may come from different
// threads.
class Exits {
 public:
  // The function holds a bare pointer to this object, which must therefore outlive whatever may
  // still call it.
  std::function<void(pid_t)> callback() {
    return [this](pid_t pid) {
      std::lock_guard guard(mutex_);
      pids_.push_back(pid);
      changed_.notify_all();
    };
  }
  // Returns false if kPatience runs out first. Extra reports satisfy it too, so the exact list has
  // to be checked separately.
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return pids_.size() >= count; });
  }
  std::vector<pid_t> pids() const {
    std::lock_guard guard(mutex_);
    return pids_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pid_t> pids_;
};

// Lets anything already on its way arrive before the test looks for what did not.
void settle(SerialQueue& queue) {
  // A report that should not come cannot be waited for, only given time to show itself.
  std::this_thread::sleep_for(150ms);
  queue.runSync([] {});
}

class ProcessExitsTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the queue is stopped while the collector
  // that callbacks write to still exists.
  void TearDown() override { queue->stop(); }
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.exits");
  Exits exits;
};

TEST_F(ProcessExitsTest, TrackedProcessExitIsReportedOnceAndItsWatchIsGone) {
  ShellChild child("exec sleep 30");
  ShellChild other("exec sleep 30");
  ProcessExits watcher(queue, exits.callback());
  queue->runSync([&] { watcher.watch({{child.pid()}, {other.pid()}}); });
  EXPECT_EQ(watcher.watched(), (std::set<pid_t>{child.pid(), other.pid()}));
  settle(*queue);
  EXPECT_THAT(exits.pids(), IsEmpty());

  ::kill(child.pid(), SIGTERM);
  ASSERT_TRUE(exits.waitForCount(1));
  settle(*queue);
  EXPECT_THAT(exits.pids(), ElementsAre(child.pid()));
  EXPECT_EQ(watcher.watched(), std::set<pid_t>{other.pid()});
}

TEST_F(ProcessExitsTest, ZombieCountsAsExitedAndIsNotArmedAgain) {
  ShellChild child("exec sleep 30");
  // Killed but not reaped, the child keeps its id in the process table, so the id being in use
  // does not mean the process is running.
  ASSERT_TRUE(child.killAndLeaveZombie());
  ProcessExits watcher(queue, exits.callback());
  // The first round yields the report; the other two give the same id again and must stay silent.
  for (int round = 0; round < 3; ++round) {
    queue->runSync([&] { watcher.watch({{child.pid()}}); });
    settle(*queue);
  }
  EXPECT_THAT(exits.pids(), ElementsAre(child.pid()));
  EXPECT_THAT(watcher.watched(), IsEmpty());

  // Reaped and gone: still reported only the once.
  child.reap();
  queue->runSync([&] { watcher.watch({{child.pid()}}); });
  settle(*queue);
  EXPECT_THAT(exits.pids(), ElementsAre(child.pid()));
}

TEST_F(ProcessExitsTest, ExitWhileWatchedThenGivenAgainIsNotReportedTwice) {
  ShellChild child("exec sleep 30");
  ProcessExits watcher(queue, exits.callback());
  queue->runSync([&] { watcher.watch({{child.pid()}}); });
  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(exits.waitForCount(1));
  // The poll that follows still lists the zombie.
  queue->runSync([&] { watcher.watch({{child.pid()}}); });
  // A second report would come from watch finding the zombie after the exit had already been
  // noticed.
  settle(*queue);
  EXPECT_THAT(exits.pids(), ElementsAre(child.pid()));
  EXPECT_THAT(watcher.watched(), IsEmpty());
}

TEST_F(ProcessExitsTest, StartTimeTellsWhetherTheIdStillNamesTheProcessMeant) {
  ShellChild child("exec sleep 30");
  const auto record = readProcess(child.pid());
  ASSERT_TRUE(record);
  ProcessExits watcher(queue, exits.callback());

  // Another start time: the process meant is gone, whatever now has the id.
  queue->runSync([&] { watcher.watch({{child.pid(), record->startedAt - 100}}); });
  // Reported although the child is still running, because its start time differs from the one
  // given.
  ASSERT_TRUE(exits.waitForCount(1));
  // Giving the same id and start time again adds nothing: that process has been reported already.
  queue->runSync([&] { watcher.watch({{child.pid(), record->startedAt - 100}}); });
  settle(*queue);
  EXPECT_THAT(exits.pids(), ElementsAre(child.pid()));
  EXPECT_THAT(watcher.watched(), IsEmpty());

  // The running process's own start time: a new process is meant, and it is tracked.
  queue->runSync([&] { watcher.watch({{child.pid(), record->startedAt}}); });
  EXPECT_EQ(watcher.watched(), std::set<pid_t>{child.pid()});
  ::kill(child.pid(), SIGTERM);
  ASSERT_TRUE(exits.waitForCount(2));
  // The same id appears twice, once for the process with the other start time and once for the
  // child's real exit.
  EXPECT_THAT(exits.pids(), ElementsAre(child.pid(), child.pid()));
}

TEST_F(ProcessExitsTest, IdsBelowOneAndDroppedIdsAreNeverReported) {
  ShellChild child("exec sleep 30");
  ProcessExits watcher(queue, exits.callback());
  // 0 and -1 name no single process; to kill they mean a process group and every process that may
  // be signalled.
  queue->runSync([&] { watcher.watch({{0}, {-1}, {child.pid()}}); });
  EXPECT_EQ(watcher.watched(), std::set<pid_t>{child.pid()});
  // Each call gives the whole list to watch, not additions to it, so an empty one drops the child.
  queue->runSync([&] { watcher.watch({}); });
  EXPECT_THAT(watcher.watched(), IsEmpty());
  ::kill(child.pid(), SIGTERM);
  child.reap();
  settle(*queue);
  EXPECT_THAT(exits.pids(), IsEmpty());
}

TEST_F(ProcessExitsTest, GoneProcessIsReportedOnceAndStopDropsEverything) {
  ShellChild gone("exit 0");
  // Reaped before watching starts, so there is no exit left to observe and the report must come
  // from finding the id gone.
  ASSERT_TRUE(gone.reap());
  ShellChild child("exec sleep 30");
  ProcessExits watcher(queue, exits.callback());
  queue->runSync([&] { watcher.watch({{gone.pid()}, {child.pid()}}); });
  ASSERT_TRUE(exits.waitForCount(1));
  EXPECT_THAT(exits.pids(), ElementsAre(gone.pid()));

  queue->runSync([&] { watcher.stop(); });
  EXPECT_THAT(watcher.watched(), IsEmpty());
  ::kill(child.pid(), SIGTERM);
  child.reap();
  // The child exited after stop, so a watch left armed would show up here as a second id.
  settle(*queue);
  EXPECT_THAT(exits.pids(), ElementsAre(gone.pid()));

  // Usable again after stop().
  ShellChild next("exec sleep 30");
  queue->runSync([&] { watcher.watch({{next.pid()}}); });
  ::kill(next.pid(), SIGTERM);
  // The count includes the earlier report for the gone process, so 2 means one new exit.
  ASSERT_TRUE(exits.waitForCount(2));
  EXPECT_THAT(exits.pids(), ElementsAre(gone.pid(), next.pid()));
}

}  // namespace
}  // namespace nimbrel::process_exits_test
