/*
 * Turns kernel folder events into batched callbacks on an executor. watch() hands the roots to the
 * shared State and starts a reader thread, whose run() loop polls the inotify descriptor and an
 * eventfd, gathers paths and posts them. Callers and the reader share the watches under a mutex
 * and the flags as atomics. stop() joins the reader and puts a new State in place, so calls still
 * queued for the old one come to nothing.
 */
#include "Platform/FileEvents.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "Platform/FolderWatches.hpp"

namespace nimbrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::duration seconds(double value) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(value));
}

// The shortage comes without its full stop, so the clause joins on: 15 gives "every 15 seconds", 1
// gives "every second".
std::string fallbackSentence(const std::string& shortage, double interval) {
  char number[64];
  std::snprintf(number, sizeof number, "%g", interval);
  const std::string every =
      interval == 1 ? std::string("every second") : "every " + std::string(number) + " seconds";
  return shortage + ", so Nimbrel looks for changes " + every + " instead of as they happen.";
}

}  // namespace

struct FileEvents::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<Executor> executor, Options options,
        std::shared_ptr<const Callbacks> callbacks, std::shared_ptr<std::atomic<bool>> noticed)
      : executor(std::move(executor)),
        options(options),
        callbacks(std::move(callbacks)),
        noticed(std::move(noticed)),
        wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~State() {
    if (wake >= 0) ::close(wake);
  }

  void wakeUp() const {
    if (wake < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
  }

  void post(std::function<void(const Callbacks&)> call) {
    // Held weakly, so a queued call neither keeps a discarded State alive nor starts once stopped
    // is set. weak_from_this() needs the State to be owned by a shared_ptr.
    std::weak_ptr<State> weak = weak_from_this();
    executor->post([weak, call = std::move(call)] {
      auto self = weak.lock();
      if (self && !self->stopped) call(*self->callbacks);
    });
  }

  void run();

  const std::shared_ptr<Executor> executor;
  const Options options;
  const std::shared_ptr<const Callbacks> callbacks;
  const std::shared_ptr<std::atomic<bool>> noticed;
  const int wake;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> fallback{false};

  mutable std::mutex mutex;  // guards watches
  FolderWatches watches;
};

void FileEvents::State::run() {
  ::pthread_setname_np(::pthread_self(), "nimbrel.files");
  std::vector<std::string> pending;
  std::unordered_set<std::string> pendingSet;
  std::optional<SteadyClock::time_point> windowEnd;
  std::optional<SteadyClock::time_point> nextTick;

  auto flush = [&](SteadyClock::time_point now) {
    post([paths = std::move(pending)](const Callbacks& callbacks) {
      if (callbacks.onFiles) callbacks.onFiles(paths);
    });
    pending.clear();
    pendingSet.clear();
    // With a latency of 0.03, a path sent at 0 ms opens a window to 30 ms; one read at 10 ms waits
    // until then, and its flush opens the next window, to 60 ms.
    windowEnd = now + seconds(options.latency);
  };

  while (!stopping) {
    int descriptor = -1;
    bool exhausted = false;
    std::string shortage;
    {
      // The lock is let go before poll(), or watch() and roots() would block for as long as the
      // reader sleeps.
      std::lock_guard guard(mutex);
      descriptor = watches.descriptor();
      exhausted = watches.exhausted();
      if (exhausted) shortage = watches.shortage();
    }
    auto now = SteadyClock::now();
    if (exhausted && !fallback) {
      fallback = true;
      nextTick = now + seconds(options.fallbackSeconds);
      // The flag outlives a State, so the notice isn't repeated after stop() and a new watch().
      if (!noticed->exchange(true)) {
        post([sentence =
                  fallbackSentence(shortage, options.fallbackSeconds)](const Callbacks& callbacks) {
          if (callbacks.onNotice) callbacks.onNotice(sentence);
        });
      }
    } else if (!exhausted && fallback) {
      fallback = false;
      nextTick.reset();
    }

    std::optional<SteadyClock::time_point> due;
    if (!pending.empty()) due = windowEnd;
    if (nextTick && (!due || *nextTick < *due)) due = nextTick;
    int timeout = -1;
    if (due) {
      // Rounded up, as 1.2 ms cut to 1 would wake the loop before anything is due. A wait longer
      // than a minute is taken in pieces: the loop finds nothing due and polls again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }
    // Without an eventfd a stop can't interrupt poll(), so it returns after 50 ms at the latest to
    // look at stopping.
    if (wake < 0) timeout = timeout < 0 ? 50 : std::min(timeout, 50);

    // poll() skips a negative descriptor, so either entry may be -1.
    pollfd fds[2] = {{wake, POLLIN, 0}, {descriptor, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (stopping) break;
    if (ready < 0 && errno != EINTR) {
      // Not expected; keep the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake, &count, sizeof count);
    }
    if (descriptor >= 0 && fds[1].revents) {
      FolderWatches::Changes changes;
      {
        std::lock_guard guard(mutex);
        changes = watches.read();
      }
      if (changes.lost) {
        post([](const Callbacks& callbacks) {
          if (callbacks.onRescan) callbacks.onRescan();
        });
      }
      for (auto& path : changes.paths) {
        if (pendingSet.insert(path).second) pending.push_back(std::move(path));
      }
      now = SteadyClock::now();
      // The first change after a quiet spell goes out at once.
      if (!pending.empty() && (!windowEnd || now >= *windowEnd)) flush(now);
    }

    now = SteadyClock::now();
    if (windowEnd && now >= *windowEnd) {
      if (pending.empty()) {
        windowEnd.reset();
      } else {
        flush(now);
      }
    }
    if (nextTick && now >= *nextTick) {
      {
        // A retry that succeeds clears exhausted(), and the next pass leaves the fallback. The
        // rescan below is still posted, for changes made before the new watches.
        std::lock_guard guard(mutex);
        watches.rewatch();
      }
      post([](const Callbacks& callbacks) {
        if (callbacks.onRescan) callbacks.onRescan();
      });
      nextTick = now + seconds(options.fallbackSeconds);
    }
  }
}

namespace {

FileEvents::Options sane(FileEvents::Options options) {
  // NaN and infinity are replaced before the limits apply: an infinite latency becomes 0, not 10.
  if (!std::isfinite(options.latency) || options.latency < 0) options.latency = 0;
  options.latency = std::min(options.latency, 10.0);
  // Zero gives the default of 15, while 0.2 is raised to 1.
  if (!std::isfinite(options.fallbackSeconds) || options.fallbackSeconds <= 0) {
    options.fallbackSeconds = FileEvents::Options{}.fallbackSeconds;
  }
  options.fallbackSeconds = std::clamp(options.fallbackSeconds, 1.0, 3600.0);
  return options;
}

}  // namespace

// noticed_ is declared after state_, so the flag is made for the first State and copied from
// there; passing noticed_ itself would read a member not yet built.
FileEvents::FileEvents(std::shared_ptr<Executor> executor, Options options, Callbacks callbacks)
    : executor_(std::move(executor)),
      options_(sane(options)),
      callbacks_(std::make_shared<const Callbacks>(std::move(callbacks))),
      state_(std::make_shared<State>(executor_, options_, callbacks_,
                                     std::make_shared<std::atomic<bool>>(false))),
      noticed_(state_->noticed) {}

FileEvents::~FileEvents() {
  halt();
}

void FileEvents::watch(const std::vector<std::string>& roots) {
  {
    std::lock_guard guard(state_->mutex);
    state_->watches.watch(roots);
  }
  if (!reader_.joinable() && !roots.empty()) {
    reader_ = std::thread([state = state_] { state->run(); });
  }
  // New roots can use up the watches without causing an event, so the reader is woken to check
  // exhausted() again.
  state_->wakeUp();
}

void FileEvents::halt() {
  if (reader_.joinable()) {
    // Set before the wake, or the reader could use up the wake, see no stop and sleep again while
    // join() waits.
    state_->stopping = true;
    state_->wakeUp();
    reader_.join();
  }
  state_->stopped = true;
}

void FileEvents::stop() {
  halt();
  state_ = std::make_shared<State>(executor_, options_, callbacks_, noticed_);
}

std::vector<std::string> FileEvents::roots() const {
  std::lock_guard guard(state_->mutex);
  return state_->watches.roots();
}

bool FileEvents::pollingFallback() const {
  return state_->fallback;
}

}  // namespace nimbrel
