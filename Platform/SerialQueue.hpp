#pragma once

#include <memory>
#include <string>

#include "Platform/Executor.hpp"

namespace nimbrel {

// An executor with one thread of its own, named for debuggers and `top` (at most 15
// characters are kept). Timers follow the steady clock; clock() is only what the queue's
// users read the time from.
class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string name, std::shared_ptr<const Clock> clock = systemClock());
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Work work) override;
  TimerHandle schedule(double delaySeconds, Work work) override;
  bool isCurrent() const override;
  bool runSync(const Work& work) override;
  const Clock& clock() const override;

  const std::string& name() const;

  // Drops waiting work and pending timers and ends the thread. Once it returns from another
  // thread, no work of this queue runs again. Called from the queue itself, it lets the
  // running work finish and returns at once. Later posts and timers are dropped.
  void stop();

 private:
  struct Impl;
  class Timer;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrel
