/*
 * Work waits in one shared state, as a queue of posted pieces and a map of timers sorted by due
 * time, until runReady or advance takes it out piece by piece through runOne. The state's mutex
 * guards both containers and is let go before work runs, so work may itself post, schedule or
 * cancel; a second, recursive mutex keeps pieces on different threads from overlapping. Timers
 * reach the state through a weak pointer, so cancelling one after the executor is gone does
 * nothing.
 */
#include "Platform/ManualExecutor.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <utility>

namespace nimbrel {

namespace {

// The manual executor whose work runs on this thread right now, if any.
thread_local const void* currentExecutor = nullptr;

// Puts back the outer value instead of clearing it, so isCurrent is right again once work of one
// executor has run work of another, also when that throws.
class CurrentScope {
 public:
  explicit CurrentScope(const void* executor) : previous_(currentExecutor) {
    currentExecutor = executor;
  }
  ~CurrentScope() { currentExecutor = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  const void* previous_;
};

// Due time in monotonic nanoseconds, then scheduling order.
using TimerKey = std::pair<std::int64_t, std::uint64_t>;

}  // namespace

struct ManualExecutor::State {
  struct Entry {
    std::shared_ptr<Timer> timer;
    Work work;
  };

  // Takes a cancelled timer out; its work is destroyed by the caller, outside the lock.
  Work remove(const TimerKey& key) {
    std::lock_guard lock(mutex);
    auto found = timers.find(key);
    // The timer has fired or the destructor took it. The sequence number in the key keeps an old
    // handle from hitting a newer timer.
    if (found == timers.end()) return {};
    Work work = std::move(found->second.work);
    timers.erase(found);
    return work;
  }

  mutable std::mutex mutex;  // guards everything below
  std::deque<Work> posted;
  std::map<TimerKey, Entry> timers;
  std::uint64_t nextSequence = 0;
};

class ManualExecutor::Timer final : public TimerState {
 public:
  Timer(std::weak_ptr<State> state, TimerKey key) : state_(std::move(state)), key_(key) {}

 private:
  void release() override {
    if (auto state = state_.lock()) state->remove(key_);
  }

  // Weak because the state's map owns the timer: a strong pointer would keep both alive in a
  // cycle.
  std::weak_ptr<State> state_;
  TimerKey key_;
};

ManualExecutor::ManualExecutor(std::shared_ptr<ManualClock> clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {}

ManualExecutor::~ManualExecutor() {
  // Work is destroyed outside the lock, in case what it holds posts again on the way out.
  std::deque<Work> posted;
  std::map<TimerKey, State::Entry> timers;
  {
    std::lock_guard lock(state_->mutex);
    posted.swap(state_->posted);
    timers.swap(state_->timers);
  }
}

void ManualExecutor::post(Work work) {
  std::lock_guard lock(state_->mutex);
  state_->posted.push_back(std::move(work));
}

TimerHandle ManualExecutor::schedule(double delaySeconds, Work work) {
  std::int64_t due = clock_->monotonicNanos();
  if (__builtin_add_overflow(due, delayNanos(delaySeconds), &due)) {
    // The sum wrapped around; the latest time there is keeps the timer last instead of making it
    // due in the past.
    due = std::numeric_limits<std::int64_t>::max();
  }
  std::lock_guard lock(state_->mutex);
  // Numbered under the lock, so timers due at the same time get distinct keys in scheduling order:
  // {5, 0} sorts before {5, 1}.
  const TimerKey key{due, state_->nextSequence++};
  auto timer = std::make_shared<Timer>(state_, key);
  state_->timers.emplace(key, State::Entry{timer, std::move(work)});
  return TimerHandle(std::move(timer));
}

bool ManualExecutor::isCurrent() const {
  return currentExecutor == this;
}

bool ManualExecutor::runSync(const Work& work) {
  std::lock_guard running(running_);
  CurrentScope scope(this);
  work();
  return true;
}

const Clock& ManualExecutor::clock() const {
  return *clock_;
}

ManualClock& ManualExecutor::manualClock() const {
  return *clock_;
}

ManualExecutor::Step ManualExecutor::runOne() {
  // Declared outside the locked block, so the work of a cancelled timer is destroyed after the
  // mutex is released.
  Work work;
  bool fire = true;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->posted.empty()) {
      work = std::move(state_->posted.front());
      state_->posted.pop_front();
    } else if (!state_->timers.empty() &&
               state_->timers.begin()->first.first <= clock_->monotonicNanos()) {
      auto first = state_->timers.begin();
      fire = first->second.timer->claimFiring();  // false when a cancel just won
      work = std::move(first->second.work);
      state_->timers.erase(first);
    } else {
      return Step::idle;
    }
  }
  if (!fire) return Step::skipped;
  CurrentScope scope(this);
  work();
  return Step::ran;
}

std::size_t ManualExecutor::runReady() {
  std::lock_guard running(running_);
  std::size_t ran = 0;
  // A skipped step doesn't end the loop, as other work may be ready behind the cancelled timer.
  for (Step step; (step = runOne()) != Step::idle;) {
    if (step == Step::ran) ++ran;
  }
  return ran;
}

std::size_t ManualExecutor::advance(double seconds) {
  std::lock_guard running(running_);
  std::int64_t target = clock_->monotonicNanos();
  if (__builtin_add_overflow(target, delayNanos(seconds), &target)) {
    target = std::numeric_limits<std::int64_t>::max();
  }
  std::size_t ran = runReady();
  // With the clock at 0, timers at 1 s and 3 s and a target of 2 s, the clock stops at 1 s to run
  // the first, finds the second past the target and leaves, and the last step takes it to 2 s. The
  // earliest timer is looked up anew each round because work may have scheduled or cancelled some.
  for (;;) {
    std::int64_t due;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->timers.empty() || state_->timers.begin()->first.first > target) break;
      due = state_->timers.begin()->first.first;
    }
    clock_->advanceNanos(due - clock_->monotonicNanos());
    ran += runReady();
  }
  clock_->advanceNanos(target - clock_->monotonicNanos());
  return ran;
}

std::size_t ManualExecutor::pendingWork() const {
  std::lock_guard lock(state_->mutex);
  return state_->posted.size();
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

std::optional<double> ManualExecutor::nextTimerIn() const {
  std::int64_t due;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->timers.empty()) return std::nullopt;
    due = state_->timers.begin()->first.first;
  }
  const std::int64_t now = clock_->monotonicNanos();
  return due > now ? static_cast<double>(due - now) / 1e9 : 0.0;
}

}  // namespace nimbrel
