#include "Platform/FileEvents.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FilesTestSupport.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::file_events_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using files_test::exitCodeOfChild;
using files_test::limitInotifyWatches;
using files_test::putFile;
using files_test::ScratchFolder;
using ::testing::Contains;
using SteadyClock = std::chrono::steady_clock;

using wait_test::kPatience;

// Every callback, with when it ran.
class Reports {
 public:
  struct Batch {
    SteadyClock::time_point at;
    std::vector<std::string> paths;
  };

  FileEvents::Callbacks callbacks() {
    return {[this](const std::vector<std::string>& paths) { add(paths); },
            [this] {
              std::lock_guard guard(mutex_);
              ++rescans_;
              changed_.notify_all();
            },
            [this](const std::string& sentence) {
              std::lock_guard guard(mutex_);
              notices_.push_back(sentence);
              changed_.notify_all();
            }};
  }

  // Waits until some reported path is `path`; the time of that report.
  std::optional<SteadyClock::time_point> waitForPath(const std::string& path) {
    std::unique_lock lock(mutex_);
    std::optional<SteadyClock::time_point> at;
    changed_.wait_for(lock, kPatience, [&] {
      for (const auto& batch : batches_) {
        if (std::find(batch.paths.begin(), batch.paths.end(), path) != batch.paths.end()) {
          at = batch.at;
          return true;
        }
      }
      return false;
    });
    return at;
  }
  bool waitForRescans(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return rescans_ >= count; });
  }
  std::vector<Batch> batches() const {
    std::lock_guard guard(mutex_);
    return batches_;
  }
  std::vector<std::string> notices() const {
    std::lock_guard guard(mutex_);
    return notices_;
  }

 private:
  void add(const std::vector<std::string>& paths) {
    std::lock_guard guard(mutex_);
    batches_.push_back({SteadyClock::now(), paths});
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  int rescans_ = 0;
  std::vector<std::string> notices_;
};

void append(const fs::path& file, const std::string& line) {
  std::ofstream(file, std::ios::app | std::ios::binary) << line;
}

// Hands work on to a queue, but while closed holds the thread that posts. The reader thread
// of FileEvents then stops there, as on a machine too busy to run it, and leaves the kernel's
// events unread.
class GatedExecutor final : public Executor {
 public:
  explicit GatedExecutor(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

  void close() {
    std::lock_guard guard(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForHeldPost() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return held_ > 0; });
  }

  void post(Work work) override {
    {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --held_;
    }
    queue_->post(std::move(work));
  }
  TimerHandle schedule(double delaySeconds, Work work) override {
    return queue_->schedule(delaySeconds, std::move(work));
  }
  bool isCurrent() const override { return queue_->isCurrent(); }
  bool runSync(const Work& work) override { return queue_->runSync(work); }
  const Clock& clock() const override { return queue_->clock(); }

 private:
  const std::shared_ptr<SerialQueue> queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int held_ = 0;
};

std::optional<long> maxQueuedEvents() {
  long limit = 0;
  if (!(std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit)) return std::nullopt;
  return limit;
}

TEST(FileEvents, AppendToAWatchedTranscriptIsReportedAtOnce) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "projects/app");
  const auto transcript = scratch / "projects/app/s.jsonl";
  putFile(transcript, "{}\n");
  auto queue = std::make_shared<SerialQueue>("test.files");
  Reports reports;
  // A long latency: a report well before it ends did not wait for the window.
  const double latency = 5;
  FileEvents events(queue, {latency, 15}, reports.callbacks());
  events.watch({(scratch / "projects").string()});

  const auto written = SteadyClock::now();
  append(transcript, "{\"type\":\"user\"}\n");
  const auto reported = reports.waitForPath(transcript.string());
  ASSERT_TRUE(reported);
  EXPECT_LT(*reported - written, std::chrono::duration<double>(latency / 2));
  EXPECT_FALSE(events.pollingFallback());
  events.stop();
  queue->stop();
}

TEST(FileEvents, BurstOfWritesComesInFewBatchesAtMostOnePerLatency) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "projects/app");
  const auto transcript = scratch / "projects/app/s.jsonl";
  const auto marker = scratch / "projects/app/done";
  auto queue = std::make_shared<SerialQueue>("test.files");
  Reports reports;
  // Batches leave the watcher at least `latency` apart, but are timed here when the queue
  // delivers them, which a busy machine may delay unevenly: the gap checked has ample slack.
  const double latency = 0.25;
  const auto leastGap = std::chrono::duration<double>(latency / 2);
  FileEvents events(queue, {latency, 15}, reports.callbacks());
  events.watch({(scratch / "projects").string()});

  const auto start = SteadyClock::now();
  {
    const int fd = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(::write(fd, "{\"n\":1}\n", 8), 8);
    ::close(fd);
  }
  const auto burst = SteadyClock::now() - start;
  putFile(marker, "");
  ASSERT_TRUE(reports.waitForPath(marker.string()));

  const auto batches = reports.batches();
  const auto windows = std::chrono::duration<double>(burst).count() / latency;
  EXPECT_LE(double(batches.size()), windows + 3) << "burst took " << burst.count() << " ns";
  for (std::size_t i = 1; i < batches.size(); ++i) {
    EXPECT_GE(batches[i].at - batches[i - 1].at, leastGap) << "batch " << i;
  }
  for (const auto& batch : batches) {
    std::set<std::string> unique(batch.paths.begin(), batch.paths.end());
    EXPECT_EQ(unique.size(), batch.paths.size());
  }
  EXPECT_THAT(batches.front().paths, Contains(transcript.string()));
  events.stop();
  queue->stop();
}

TEST(FileEvents, ProjectFolderMadeAfterTheWatchStartedIsWatched) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "projects");
  auto queue = std::make_shared<SerialQueue>("test.files");
  Reports reports;
  FileEvents events(queue, {}, reports.callbacks());
  events.watch({(scratch / "projects").string()});

  // Written straight after the folder is made, before the watcher could have seen the folder.
  fs::create_directories(scratch / "projects/-home-me-new/abc/subagents");
  const auto first = scratch / "projects/-home-me-new/abc.jsonl";
  putFile(first, "{}\n");
  ASSERT_TRUE(reports.waitForPath(first.string()));

  const auto nested = scratch / "projects/-home-me-new/abc/subagents/agent-a1.jsonl";
  putFile(nested, "{}\n");
  append(nested, "{}\n");
  ASSERT_TRUE(reports.waitForPath(nested.string()));
  events.stop();
  queue->stop();
}

TEST(FileEvents, StopJoinsAndDropsReportsAndTheObjectWorksAgainAfterwards) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "a");
  auto queue = std::make_shared<SerialQueue>("test.files");
  Reports reports;
  FileEvents events(queue, {}, reports.callbacks());
  events.watch({(scratch / "a").string()});
  events.stop();
  EXPECT_TRUE(events.roots().empty());
  putFile(scratch / "a/ignored", "x");
  std::this_thread::sleep_for(100ms);
  queue->runSync([] {});
  EXPECT_TRUE(reports.batches().empty());

  events.watch({(scratch / "a").string()});
  EXPECT_EQ(events.roots(), std::vector<std::string>{(scratch / "a").string()});
  putFile(scratch / "a/seen", "x");
  EXPECT_TRUE(reports.waitForPath((scratch / "a/seen").string()));
  queue->stop();
}

// A reader that falls behind loses the events past the kernel's queue limit: everything is
// to be looked at again, and the folders stay watched.
TEST(FileEvents, DroppedEventsAskForARescan) {
  const auto limit = maxQueuedEvents();
  if (!limit || *limit <= 0 || *limit > 1'000'000) {
    GTEST_SKIP() << "the kernel's event queue limit cannot be read or is too large to fill";
  }
  ScratchFolder scratch;
  fs::create_directories(scratch / "projects/app");
  const auto first = scratch / "projects/app/a.jsonl";
  const auto second = scratch / "projects/app/b.jsonl";
  putFile(first, "");
  putFile(second, "");
  auto queue = std::make_shared<SerialQueue>("test.files");
  auto gate = std::make_shared<GatedExecutor>(queue);
  Reports reports;
  FileEvents events(gate, {}, reports.callbacks());
  struct Reopen {
    GatedExecutor& gate;
    ~Reopen() { gate.open(); }  // before the reader is joined, whatever failed
  } reopen{*gate};
  events.watch({(scratch / "projects").string()});

  gate->close();
  append(first, "{}\n");
  ASSERT_TRUE(gate->waitForHeldPost()) << "the first change is reported at once";
  {
    // Writes to two files in turn, so the kernel cannot merge an event into the one before.
    const int a = ::open(first.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int b = ::open(second.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (long i = 0; i <= *limit; ++i) {
      ASSERT_EQ(::write(a, "x", 1), 1);
      ASSERT_EQ(::write(b, "x", 1), 1);
    }
    ::close(a);
    ::close(b);
  }
  gate->open();
  EXPECT_TRUE(reports.waitForRescans(1));

  const auto later = scratch / "projects/app/later.jsonl";
  putFile(later, "{}\n");
  EXPECT_TRUE(reports.waitForPath(later.string()));
  events.stop();
  queue->stop();
}

// The limit on watches is set per user namespace; a child process makes its own namespace
// with a limit of three watches and reports what it saw through its exit code.
TEST(FileEvents, RunningOutOfWatchesFallsBackToTimerPollingAndSaysSoOnce) {
  ScratchFolder scratch;
  for (const char* name : {"root/a", "root/b", "root/c", "root/d", "second"}) {
    fs::create_directories(scratch / name);
  }
  const int code = exitCodeOfChild([&]() -> int {
    if (!limitInotifyWatches(3)) return 77;
    auto queue = std::make_shared<SerialQueue>("test.files");
    Reports reports;
    FileEvents events(queue, {0.03, 1}, reports.callbacks());
    events.watch({(scratch / "root").string()});
    if (!reports.waitForRescans(2)) return 10;
    if (!events.pollingFallback()) return 11;
    auto notices = reports.notices();
    if (notices.size() != 1) return 12;
    if (notices[0] !=
        "The system's limit on watched folders (fs.inotify.max_user_watches) is reached, so "
        "Nimbrel looks for changes every second instead of as they happen.") {
      return 13;
    }
    // Watched again from scratch: still short, still said only once.
    events.stop();
    events.watch({(scratch / "root").string(), (scratch / "second").string()});
    if (!reports.waitForRescans(3)) return 14;
    if (reports.notices().size() != 1) return 15;
    // With fewer folders the watches suffice again: the timer stops.
    events.watch({(scratch / "second").string()});
    if (!wait_test::eventually([&] { return !events.pollingFallback(); })) return 16;
    events.stop();
    queue->stop();
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace nimbrel::file_events_test
