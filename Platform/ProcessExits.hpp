#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Executor.hpp"

namespace nimbrel {

// The exits of chosen processes, reported on a given executor. Each process is held by a
// pidfd, so a process id taken over by a new process is never mistaken for the old one. One
// thread of its own waits on the pidfds; every report runs on the executor.
//
// A process that has exited but is not yet reaped (a zombie) counts as exited. Once a
// process's exit is reported, the id is not tracked again while it names that same process
// or none: only a new process behind the id is tracked anew.
//
// Calls are made on the executor, as the reports are; stop() and the destructor may also come
// from elsewhere.
class ProcessExits {
 public:
  struct Process {
    pid_t pid = 0;
    // When the process meant started (seconds since 1970, as readProcess gives it); when
    // given and another process now has the id, the one meant has exited.
    std::optional<double> startedAt;
  };

  ProcessExits(std::shared_ptr<Executor> executor, std::function<void(pid_t)> onExit);
  ~ProcessExits();
  ProcessExits(const ProcessExits&) = delete;
  ProcessExits& operator=(const ProcessExits&) = delete;

  // Tracks exactly these processes: ids below 1 are left out, ids no longer given are dropped
  // without a report. A process that is already gone is reported soon after the call.
  void watch(const std::vector<Process>& processes);
  // Drops every process and joins the thread; reports not yet run are dropped. The object may
  // be used again afterwards.
  void stop();

  // The ids that currently have a pidfd waiting for their exit.
  std::set<pid_t> watched() const;

 private:
  struct State;
  void halt();
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<const std::function<void(pid_t)>> onExit_;
  std::shared_ptr<State> state_;
  std::thread waiter_;
};

}  // namespace nimbrel
