#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "Platform/Clock.hpp"

namespace nimbrel {

// What a scheduled timer shares with its handles: it either fires or is cancelled, never both.
class TimerState {
 public:
  virtual ~TimerState() = default;

  // True when this call stopped the timer from firing; false when it had fired or was
  // already cancelled. Safe from any thread.
  bool cancel() {
    int expected = kPending;
    if (!phase_.compare_exchange_strong(expected, kCancelled)) return false;
    release();
    return true;
  }

  // Called by the executor right before it runs the timer's work; false means do not run it.
  bool claimFiring() {
    int expected = kPending;
    return phase_.compare_exchange_strong(expected, kFired);
  }

 protected:
  // Frees the executor's side of a cancelled timer (its work and whatever that holds).
  virtual void release() {}

 private:
  enum : int { kPending, kFired, kCancelled };
  std::atomic<int> phase_{kPending};
};

// A handle to a scheduled timer. Copies refer to the same timer; an empty handle does nothing.
// A handle may outlive its executor.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}

  // Safe from any thread, any number of times, also after the timer fired. True when this
  // call stopped the timer from firing.
  bool cancel() const { return state_ && state_->cancel(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<TimerState> state_;
};

// Runs work one piece at a time, in order, on one logical queue. Work given to post and
// schedule must not throw.
class Executor {
 public:
  using Work = std::function<void()>;

  virtual ~Executor() = default;

  virtual void post(Work work) = 0;
  // Runs the work on the queue once delaySeconds have passed. Timers run in the order they
  // fall due. NaN and negative delays mean now.
  virtual TimerHandle schedule(double delaySeconds, Work work) = 0;
  // True when called from work that this executor is running.
  virtual bool isCurrent() const = 0;
  // Runs the work on the queue and waits for it; runs it at once when already on the queue.
  // False when the executor has stopped and the work did not run. An exception thrown by the
  // work reaches the caller.
  virtual bool runSync(const Work& work) = 0;
  virtual const Clock& clock() const = 0;
};

}  // namespace nimbrel
