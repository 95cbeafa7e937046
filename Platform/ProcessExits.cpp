/*
 * Watches process ids and calls onExit on the executor when a watched process is gone. A call to
 * watch compares the wanted ids with the current entries, opens a pidfd for new ones and wakes the
 * waiter thread, which polls these descriptors and posts a report when one turns readable. The
 * posted work checks under the mutex that the id still counts before it calls back. Reported exits
 * are kept with their start times, so that a new process under a reused id is told from the one
 * already reported.
 */
#include "Platform/ProcessExits.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Processes.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace nimbrel {
namespace {

int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Start times are read to the clock tick; two readings of one process agree far closer.
bool sameStart(double a, double b) {
  // Starts of 100.00 and 100.01 are one process, 100.00 and 100.20 two that had the same id.
  return std::fabs(a - b) < 0.05;
}

}  // namespace

struct ProcessExits::State : std::enable_shared_from_this<State> {
  struct Entry {
    int fd = -1;
    // Tells this entry from an earlier one under the same id, whose poll result or report may
    // still be on its way.
    std::uint64_t generation = 0;
    bool fired = false;  // seen to exit; the report is on its way to the executor
    std::optional<double> startedAt;
  };

  State(std::shared_ptr<Executor> executor,
        std::shared_ptr<const std::function<void(pid_t)>> onExit)
      : executor(std::move(executor)),
        onExit(std::move(onExit)),
        wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~State() {
    for (auto& [pid, entry] : entries) ::close(entry.fd);
    if (wake >= 0) ::close(wake);
  }

  void wakeUp() const {
    if (wake < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
  }

  void watch(const std::vector<Process>& processes);
  bool needsArming(pid_t pid, const std::optional<double>& expected,
                   const std::optional<double>& reportedStart) const;
  void arm(pid_t pid, const std::optional<double>& expected);
  void reportGone(pid_t pid, std::optional<double> startedAt);
  void deliver(pid_t pid, std::uint64_t generation);
  void run();

  const std::shared_ptr<Executor> executor;
  const std::shared_ptr<const std::function<void(pid_t)>> onExit;
  const int wake;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};

  mutable std::mutex mutex;  // guards what follows
  std::map<pid_t, Entry> entries;
  // Exits already reported, with the start time of the process that exited when known.
  std::map<pid_t, std::optional<double>> reported;
  std::uint64_t nextGeneration = 1;
};

void ProcessExits::State::watch(const std::vector<Process>& processes) {
  std::map<pid_t, std::optional<double>> wanted;
  for (const auto& process : processes) {
    if (process.pid >= 1) wanted.emplace(process.pid, process.startedAt);
  }
  std::lock_guard guard(mutex);
  for (auto it = entries.begin(); it != entries.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    ::close(it->second.fd);
    it = entries.erase(it);
  }
  // Forgetting an id that is no longer wanted also silences a report of it still queued by
  // reportGone, and lets it be reported again if it is watched later.
  std::erase_if(reported, [&](const auto& item) { return !wanted.count(item.first); });
  for (const auto& [pid, expected] : wanted) {
    if (entries.count(pid)) continue;
    if (auto done = reported.find(pid); done != reported.end()) {
      if (!needsArming(pid, expected, done->second)) continue;
      reported.erase(done);
    }
    arm(pid, expected);
  }
}

// Decides whether an id already reported now stands for another process. An expected start of
// 500.00 against a reported 500.01 is the same one, so false; 620.00 against 500.01 is a new one,
// so true. Without an expected start the running process is looked up, and one that is gone or has
// exited gives false.
bool ProcessExits::State::needsArming(pid_t pid, const std::optional<double>& expected,
                                      const std::optional<double>& reportedStart) const {
  if (expected) return !reportedStart || !sameStart(*expected, *reportedStart);
  const auto record = readProcess(pid);
  if (!record || record->hasExited()) return false;
  return !reportedStart || !sameStart(record->startedAt, *reportedStart);
}

void ProcessExits::State::arm(pid_t pid, const std::optional<double>& expected) {
  const int fd = openPidfd(pid);
  if (fd < 0) {
    // Other failures (no pidfd support, no descriptors left) leave the id untracked.
    if (errno == ESRCH) reportGone(pid, expected);
    return;
  }
  // Checked after the pidfd is open, so the process it holds is the one checked.
  const auto record = readProcess(pid);
  if (!record || record->hasExited() || (expected && !sameStart(record->startedAt, *expected))) {
    ::close(fd);
    reportGone(pid, expected ? expected : record ? std::optional(record->startedAt) : std::nullopt);
    return;
  }
  entries[pid] = Entry{fd, nextGeneration++, false, record->startedAt};
}

// Runs with the mutex held, by way of arm, while the posted work locks that mutex itself: the
// executor has to queue the work, not run it in place. The same holds for deliver.
void ProcessExits::State::reportGone(pid_t pid, std::optional<double> startedAt) {
  reported[pid] = startedAt;
  std::weak_ptr<State> weak = weak_from_this();
  executor->post([weak, pid] {
    auto self = weak.lock();
    if (!self || self->stopped) return;
    {
      std::lock_guard guard(self->mutex);
      // Dropped from the watched set before the report ran.
      if (!self->reported.count(pid)) return;
    }
    if (*self->onExit) (*self->onExit)(pid);
  });
}

void ProcessExits::State::deliver(pid_t pid, std::uint64_t generation) {
  std::weak_ptr<State> weak = weak_from_this();
  executor->post([weak, pid, generation] {
    auto self = weak.lock();
    if (!self || self->stopped) return;
    {
      std::lock_guard guard(self->mutex);
      auto found = self->entries.find(pid);
      // The generations differ when the id was dropped and armed again after this was posted; the
      // newer entry and its descriptor must then stay.
      if (found == self->entries.end() || found->second.generation != generation) return;
      ::close(found->second.fd);
      self->reported[pid] = found->second.startedAt;
      self->entries.erase(found);
    }
    // Called with the mutex released, since a call to watch from within onExit locks it again.
    if (*self->onExit) (*self->onExit)(pid);
  });
}

void ProcessExits::State::run() {
  ::pthread_setname_np(::pthread_self(), "nimbrel.exits");
  std::vector<pollfd> fds;
  std::vector<std::pair<pid_t, std::uint64_t>> owners;
  while (!stopping) {
    fds.assign(1, pollfd{wake, POLLIN, 0});
    owners.assign(1, {0, 0});
    {
      std::lock_guard guard(mutex);
      for (const auto& [pid, entry] : entries) {
        // A pidfd stays readable after the exit, so polling it again would make this loop spin
        // until the executor has run the report.
        if (entry.fired) continue;
        fds.push_back(pollfd{entry.fd, POLLIN, 0});
        owners.emplace_back(pid, entry.generation);
      }
    }
    // Without an eventfd nothing can end the wait early, so it ends every 50 ms to notice new
    // entries and a stop; poll passes over the negative descriptor in the first slot.
    const int ready = ::poll(fds.data(), fds.size(), wake < 0 ? 50 : -1);
    if (stopping) break;
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const auto [pid, generation] = owners[i];
      std::lock_guard guard(mutex);
      // A descriptor closed meanwhile (and maybe reused) belongs to no current entry.
      auto found = entries.find(pid);
      if (found == entries.end() || found->second.generation != generation || found->second.fired) {
        continue;
      }
      found->second.fired = true;
      deliver(pid, generation);
    }
  }
}

ProcessExits::ProcessExits(std::shared_ptr<Executor> executor, std::function<void(pid_t)> onExit)
    : executor_(std::move(executor)),
      onExit_(std::make_shared<const std::function<void(pid_t)>>(std::move(onExit))),
      state_(std::make_shared<State>(executor_, onExit_)) {}

ProcessExits::~ProcessExits() {
  halt();
}

void ProcessExits::watch(const std::vector<Process>& processes) {
  state_->watch(processes);
  bool anyEntry = false;
  {
    std::lock_guard guard(state_->mutex);
    anyEntry = !state_->entries.empty();
  }
  if (anyEntry && !waiter_.joinable()) {
    waiter_ = std::thread([state = state_] { state->run(); });
  }
  // A waiter already in poll uses the list it built before; waking it makes it build a new one
  // with the changed entries.
  state_->wakeUp();
}

void ProcessExits::halt() {
  if (waiter_.joinable()) {
    // Set before the wake-up: a thread woken first could find it still false and go back to
    // waiting, and the join would hang.
    state_->stopping = true;
    state_->wakeUp();
    waiter_.join();
  }
  state_->stopped = true;
}

void ProcessExits::stop() {
  halt();
  // Reports still queued for the old state find it gone or stopped and do nothing, while the next
  // watch starts over with a new thread.
  state_ = std::make_shared<State>(executor_, onExit_);
}

std::set<pid_t> ProcessExits::watched() const {
  std::set<pid_t> ids;
  std::lock_guard guard(state_->mutex);
  for (const auto& [pid, entry] : state_->entries) ids.insert(pid);
  return ids;
}

}  // namespace nimbrel
