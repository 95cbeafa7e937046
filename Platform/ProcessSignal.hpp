#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Signals sent to one particular process: the process is named by its id and its start time, so
// an id the system has meanwhile given to another process is never signalled.
namespace nimbrel {

struct ProcessIdentity {
  pid_t pid = 0;
  // Seconds since 1970, as readProcess gives it.
  double startedAt = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The running process behind the id now; nothing when there is none or it has exited.
std::optional<ProcessIdentity> identifyProcess(pid_t pid);

// The process is still the one meant and has not exited (a zombie counts as gone).
bool isStillRunning(const ProcessIdentity& process);

enum class SignalOutcome {
  sent,
  // It has exited, or its id now names another process: nothing was signalled.
  gone,
  // It runs but may not be signalled by us.
  refused,
};

// Holds the process by a pidfd, checks its start time, then signals it through the pidfd.
SignalOutcome signalProcess(const ProcessIdentity& process, int signal);

// The program a process runs (/proc/<pid>/exe) and its command line; nothing when either
// cannot be read.
struct ProcessLaunchLine {
  std::string executable;
  std::vector<std::string> arguments;
};
std::optional<ProcessLaunchLine> processLaunchLine(pid_t pid);

}  // namespace nimbrel
