#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Clock.hpp"
#include "Platform/Executor.hpp"

namespace nimbrel {

// An executor for tests: no thread of its own. Work waits until the test runs it, and timers
// fall due against a ManualClock, so a test never sleeps. Work runs on the thread that calls
// runReady, advance or runSync, one piece at a time.
class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
  ~ManualExecutor() override;
  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;

  void post(Work work) override;
  TimerHandle schedule(double delaySeconds, Work work) override;
  bool isCurrent() const override;
  // Runs the work at once, in turn with any other work of this executor.
  bool runSync(const Work& work) override;
  const Clock& clock() const override;
  ManualClock& manualClock() const;

  // Runs posted work and due timers, and whatever they post or make due, until nothing is
  // left to run now. Returns how many pieces ran.
  std::size_t runReady();
  // Moves the clock forward by the given seconds, stopping at each timer that falls due on
  // the way to run it (and what is ready then) with the clock at its due time. Timers due at
  // the same moment run in the order they were scheduled. Returns how many pieces ran.
  std::size_t advance(double seconds);

  std::size_t pendingWork() const;
  std::size_t pendingTimers() const;
  // Seconds from now until the earliest pending timer falls due (0 when overdue).
  std::optional<double> nextTimerIn() const;

 private:
  struct State;
  class Timer;
  enum class Step { idle, skipped, ran };
  Step runOne();

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<State> state_;
  std::recursive_mutex running_;  // held while work runs, so work never overlaps
};

}  // namespace nimbrel
