/*
 * Runs a ChangeWatcher against real files and processes and checks what it reports. The watcher
 * works on a SerialQueue and hands its reports to a callback, which Changes records under a lock
 * so that the test thread can wait for them. Tests set the watched folders and pids through the
 * queue, then write files or end a child process and wait for the matching change. Two tests go
 * further: one feeds the reports into a PollCoalescer to count the polls they cause, the other
 * takes away most inotify watches to force the timer fallback.
 */
#include "NimbrelCore/Engine/ChangeWatcher.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NimbrelCore/Engine/PollCoalescer.hpp"
#include "Platform/ChildProcessSupport.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/SerialQueue.hpp"

namespace nimbrel::change_watcher_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using files_test::exitCodeOfChild;
using files_test::limitInotifyWatches;
using files_test::putFile;
using files_test::ScratchFolder;
using process_test::ShellChild;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Change = ChangeWatcher::Change;
using SteadyClock = std::chrono::steady_clock;

// An upper bound for waiting, not a pause: a wait ends as soon as its change has come, so only a
// failing test spends the full time.
constexpr auto kPatience = 5s;

// Collects reports from the watcher and lets the test thread wait for them. The callback holds a
// plain pointer to this object, so it must live longer than the watcher that was given the
// callback.
class Changes {
 public:
  std::function<void(const Change&)> callback() {
    return [this](const Change& change) {
      std::lock_guard guard(mutex_);
      changes_.push_back(change);
      // Pushed under the same lock as the change, so times_[i] always belongs to changes_[i];
      // waitFor relies on that.
      times_.push_back(SteadyClock::now());
      changed_.notify_all();
    };
  }
  // Waits for a change that satisfies `match`; when it came.
  template <class Match>
  std::optional<SteadyClock::time_point> waitFor(Match match) {
    std::unique_lock lock(mutex_);
    std::optional<SteadyClock::time_point> at;
    // The search starts at the first change each time and also runs before any sleep, so a change
    // that came before the call is found as well. After kPatience without a match `at` is still
    // empty.
    changed_.wait_for(lock, kPatience, [&] {
      for (std::size_t i = 0; i < changes_.size(); ++i) {
        if (match(changes_[i])) {
          at = times_[i];
          return true;
        }
      }
      return false;
    });
    return at;
  }
  // Waits until `count` changes satisfy `match`.
  template <class Match>
  bool waitForCount(Match match, std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts over everything recorded so far, including changes an earlier waitFor already
    // returned.
    return changed_.wait_for(lock, kPatience, [&] {
      return static_cast<std::size_t>(std::count_if(changes_.begin(), changes_.end(), match)) >=
             count;
    });
  }
  // Paths are compared as whole strings, so the caller has to pass the resolved form that path()
  // gives.
  std::optional<SteadyClock::time_point> waitForFile(const std::string& path) {
    return waitFor([&](const Change& change) {
      auto* files = std::get_if<Change::Files>(&change.value);
      return files &&
             std::find(files->paths.begin(), files->paths.end(), path) != files->paths.end();
    });
  }
  std::vector<Change> all() const {
    std::lock_guard guard(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Change> changes_;
  std::vector<SteadyClock::time_point> times_;
};

class ChangeWatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The watcher is stopped first, while its queue still runs, because the call has to be made
    // there.
    queue->runSync([&] { watcher.stop(); });
    queue->stop();
  }
  // Calls on the watcher are made on its queue.
  template <class F>
  void onQueue(F&& work) {
    queue->runSync(std::forward<F>(work));
  }
  // Used before checking that nothing more has come. The sleep gives a late report time to arrive,
  // and the empty task then waits behind work already on the queue.
  void settle() {
    std::this_thread::sleep_for(150ms);
    queue->runSync([] {});
  }
  std::string path(const std::string& relative) const {
    // The watcher reports resolved paths, and the scratch folder may itself lie behind a symlink.
    // Only the root is resolved, since canonical fails on a path that does not exist and
    // `relative` may name a file yet to be made.
    return fs::canonical(scratch.path()).string() + "/" + relative;
  }

  ScratchFolder scratch;
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("nimbrel.monitor");
  // Declared before the watcher, which holds its callback; members are destroyed in reverse order,
  // so the watcher goes first.
  Changes changes;
  ChangeWatcher watcher{queue, 0.03, changes.callback()};
};

TEST_F(ChangeWatcherTest, PathsAreResolvedExistingUniqueAndSorted) {
  fs::create_directories(scratch / "b/projects");
  fs::create_directories(scratch / "a/claude-code-sessions");
  fs::create_directory_symlink(scratch / "b", scratch / "link");
  onQueue([&] {
    // Five entries shrink to two: the one through the link resolves to b/projects, which is also
    // listed twice, and the missing one is dropped.
    watcher.watch(std::vector<std::string>{
        (scratch / "b/projects").string(), (scratch / "link/projects").string(),
        (scratch / "a/claude-code-sessions").string(), (scratch / "b/projects").string(),
        (scratch / "missing").string()});
  });
  EXPECT_THAT(watcher.paths(), ElementsAre(path("a/claude-code-sessions"), path("b/projects")));

  // A new call replaces the earlier list instead of adding to it, and a folder missing now is
  // picked up by a later call once it exists.
  onQueue([&] { watcher.watch(std::vector<std::string>{(scratch / "missing").string()}); });
  EXPECT_THAT(watcher.paths(), IsEmpty());
  fs::create_directories(scratch / "missing");
  onQueue([&] { watcher.watch(std::vector<std::string>{(scratch / "missing").string()}); });
  EXPECT_THAT(watcher.paths(), ElementsAre(path("missing")));
}

TEST_F(ChangeWatcherTest, AppendToAWatchedTranscriptIsReportedWithTheFilePromptly) {
  fs::create_directories(scratch / "claude/projects/-home-me-app");
  const auto transcript = path("claude/projects/-home-me-app/abc.jsonl");
  putFile(transcript, "{}\n");
  onQueue([&] {
    watcher.watch(ChangeWatcher::foldersToWatch({scratch / "claude"}, {scratch / "desktop"}));
  });
  // Without a sessions folder yet, only projects is watched.
  EXPECT_THAT(watcher.paths(), ElementsAre(path("claude/projects")));

  const auto written = SteadyClock::now();
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // data is in the file before the wait begins.
  std::ofstream(transcript, std::ios::app) << "{\"type\":\"assistant\"}\n";
  const auto reported = changes.waitForFile(transcript);
  ASSERT_TRUE(reported);
  // Promptly: well before the poll that would otherwise find it, with room for a busy machine.
  EXPECT_LT(*reported - written, 2s);
}

TEST_F(ChangeWatcherTest, FoldersThatAppearLaterAreWatched) {
  fs::create_directories(scratch / "claude/projects");
  fs::create_directories(scratch / "desktop/claude-code-sessions");
  const auto folders = ChangeWatcher::foldersToWatch({scratch / "claude"}, {scratch / "desktop"});
  onQueue([&] { watcher.watch(folders); });

  // A new project folder inside a watched one: watched from its creation on.
  fs::create_directories(scratch / "claude/projects/-home-me-new");
  const auto transcript = path("claude/projects/-home-me-new/s1.jsonl");
  // The file may exist before the watcher has added a watch for the new folder; it has to be
  // reported in that case too.
  putFile(transcript, "{}\n");
  EXPECT_TRUE(changes.waitForFile(transcript));

  // A sessions folder made later: watched from the next update (the next poll).
  fs::create_directories(scratch / "claude/sessions");
  onQueue([&] { watcher.watch(folders); });
  EXPECT_THAT(watcher.paths(), ElementsAre(path("claude/projects"), path("claude/sessions"),
                                           path("desktop/claude-code-sessions")));
  putFile(path("claude/sessions/4242.json"), "{}");
  EXPECT_TRUE(changes.waitForFile(path("claude/sessions/4242.json")));
}

TEST_F(ChangeWatcherTest, TrackedProcessExitIsReportedOnce) {
  // With exec the shell turns into sleep itself, so pid() is the process that gets the signal and
  // no grandchild is left behind.
  ShellChild runner("exec sleep 30");
  // The 0 and -1 stand for no process and must not end up in watchedPids.
  onQueue([&] { watcher.update({}, {runner.pid(), 0, -1}); });
  EXPECT_EQ(watcher.watchedPids(), std::set<pid_t>{runner.pid()});

  ::kill(runner.pid(), SIGTERM);
  ASSERT_TRUE(changes.waitFor(
      [&](const Change& change) { return change == Change{Change::ProcessExit{runner.pid()}}; }));
  // The next poll still lists the exited runner (a zombie until reaped).
  onQueue([&] { watcher.update({}, {runner.pid()}); });
  settle();
  EXPECT_THAT(changes.all(), ElementsAre(Change{Change::ProcessExit{runner.pid()}}));
  EXPECT_THAT(watcher.watchedPids(), IsEmpty());
}

TEST_F(ChangeWatcherTest, StopEndsEveryReport) {
  fs::create_directories(scratch / "projects");
  ShellChild runner("exec sleep 30");
  onQueue([&] { watcher.update({(scratch / "projects").string()}, {runner.pid()}); });
  onQueue([&] { watcher.stop(); });
  EXPECT_THAT(watcher.paths(), IsEmpty());
  EXPECT_THAT(watcher.watchedPids(), IsEmpty());
  putFile(scratch / "projects/x.jsonl", "{}\n");
  ::kill(runner.pid(), SIGTERM);
  settle();
  EXPECT_THAT(changes.all(), IsEmpty());
}

// What the monitor makes of the reports: each asks the coalescer for a non-urgent poll.
TEST_F(ChangeWatcherTest, BurstOfAThousandWritesAsksForAtMostOnePollPerQuarterSecond) {
  fs::create_directories(scratch / "projects/app");
  const auto transcript = scratch / "projects/app/s.jsonl";
  // These have no lock of their own. The test thread reads polls only after the queue has stopped
  // the watcher and cancelled the timer.
  std::vector<SteadyClock::time_point> polls;
  PollCoalescer coalescer;
  TimerHandle pending;
  const auto origin = SteadyClock::now();
  auto now = [&] {
    return Date{std::chrono::duration<double>(SteadyClock::now() - origin).count()};
  };
  auto poll = [&] {
    polls.push_back(SteadyClock::now());
    coalescer.polled(now());
  };
  ChangeWatcher monitorWatcher(queue, 0.03, [&](const Change&) {
    const auto decision = coalescer.signal(now(), false);
    if (decision.kind == PollCoalescer::Decision::Kind::pollNow) poll();
    if (decision.kind == PollCoalescer::Decision::Kind::pollAt) {
      // The earlier timer goes before a new one is set, so at most one delayed poll is
      // outstanding.
      pending.cancel();
      pending = queue->schedule(decision.at - now(), poll);
    }
  });
  onQueue([&] { monitorWatcher.watch(std::vector<std::string>{(scratch / "projects").string()}); });

  const auto writing = SteadyClock::now();
  const int fd = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(::write(fd, "{\"n\":1}\n", 8), 8);
    // Pauses at 0, 100 and so on up to 900, ten times 60 ms, which stretches the burst to at least
    // 600 ms.
    if (i % 100 == 0) std::this_thread::sleep_for(60ms);
  }
  ::close(fd);
  const double wrote = std::chrono::duration<double>(SteadyClock::now() - writing).count();
  // Longer than a quarter second, so the delayed poll for the last writes can still run before the
  // timer is cancelled.
  std::this_thread::sleep_for(400ms);
  onQueue([&] {
    monitorWatcher.stop();
    pending.cancel();
  });

  // The writes span over half a second (longer on a busy machine): a poll at once, then at most
  // one per quarter second while they last, and one for the last of them.
  ASSERT_GE(polls.size(), 2u);
  // For writes lasting 0.6 s, 0.6 / 0.25 is 2.4, rounded up to 3, so at most 5 polls are allowed
  // for 1000 writes.
  EXPECT_LE(double(polls.size()), 2 + std::ceil(wrote / 0.25)) << "the writes took " << wrote;
  for (std::size_t i = 1; i < polls.size(); ++i) {
    // The 10 ms below a quarter second allow for the clock being read separately for polls and for
    // the coalescer.
    EXPECT_GE(polls[i] - polls[i - 1], 240ms) << "poll " << i;
  }
}

// Run in a child process with its own user namespace, where the limit on watches is two.
TEST(ChangeWatcherFallback, OutOfWatchesReportsTheWatchedFoldersOnATimerAndSaysSoOnce) {
  ScratchFolder scratch;
  // With sessions this makes five folders to watch (projects, a, b, c and sessions), more than the
  // two watches allowed below.
  fs::create_directories(scratch / "claude/projects/a/b/c");
  fs::create_directories(scratch / "claude/sessions");
  // A failed expectation in the child would not reach the parent's test run, so each check returns
  // a code of its own: 77 means the limit could not be set, 10 to 15 name the step that failed.
  const int code = exitCodeOfChild([&]() -> int {
    if (!limitInotifyWatches(2)) return 77;
    auto queue = std::make_shared<SerialQueue>("nimbrel.monitor");
    Changes changes;
    std::mutex noticeMutex;
    std::vector<std::string> notices;
    ChangeWatcher watcher(queue, 0.03, changes.callback(), {1, [&](const std::string& sentence) {
                                                              std::lock_guard guard(noticeMutex);
                                                              notices.push_back(sentence);
                                                            }});
    const auto folders = ChangeWatcher::foldersToWatch({scratch / "claude"}, {});
    queue->runSync([&] { watcher.watch(folders); });
    std::vector<std::string> watched;
    queue->runSync([&] { watched = watcher.paths(); });
    if (watched.size() != 2) return 10;
    const Change everything{Change::Files{watched}};
    const auto isEverything = [&](const Change& change) { return change == everything; };
    if (!changes.waitFor(isEverything)) return 11;
    // The first report is counted again, so this waits for one more and shows that the timer
    // repeats.
    if (!changes.waitForCount(isEverything, 2)) return 12;
    bool fallback = false;
    queue->runSync([&] { fallback = watcher.pollingFallback(); });
    if (!fallback) return 13;
    {
      std::lock_guard guard(noticeMutex);
      if (notices.size() != 1) return 14;
      if (notices[0].find("fs.inotify.max_user_watches") == std::string::npos) return 15;
    }
    queue->runSync([&] { watcher.stop(); });
    queue->stop();
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace nimbrel::change_watcher_test
