#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// Processes as the kernel describes them in /proc.
namespace nimbrel {

struct ProcessRecord {
  pid_t pid = 0;
  pid_t ppid = 0;
  // The one-letter state of /proc/<pid>/stat: R, S, D, T, Z, ...
  char state = '?';
  // When the process started, in seconds since 1970, to the clock tick.
  double startedAt = 0;

  // It has exited and only waits to be reaped: its exit has already been reported.
  bool hasExited() const { return state == 'Z' || state == 'X' || state == 'x'; }

  bool operator==(const ProcessRecord&) const = default;
};

// The process with this id; nothing when there is none, or the id names a thread of another
// process rather than a process.
std::optional<ProcessRecord> readProcess(pid_t pid);

// A process with this id exists and has not exited (a zombie counts as gone).
bool processRunning(pid_t pid);

// When the machine booted, in whole seconds since 1970 (the "btime" line of /proc/stat).
std::optional<long long> bootTime();

// One process of the current user as the process table lists it.
struct ProcessListing {
  ProcessRecord record;
  // The short command name the kernel keeps (at most 15 bytes), raw bytes.
  std::string name;

  bool operator==(const ProcessListing&) const = default;
};

// Every process of the current user that has not exited, in ascending pid order. Empty when
// /proc cannot be read.
std::vector<ProcessListing> ownProcesses();

struct ProcessArguments {
  // Raw bytes; the first is the program as it was started. Empty for kernel threads.
  std::vector<std::string> arguments;
  // Only the variables asked for; a later definition of a name wins over an earlier one.
  std::map<std::string, std::string> environment;
};

// The arguments of a process of the current user and, from its environment, the values of
// the `wanted` variables only: every other variable is wiped unread and never kept. Nothing
// when the process is gone or someone else's, or its arguments (or, when variables are
// wanted, its environment) cannot be read.
std::optional<ProcessArguments> processArguments(pid_t pid,
                                                 const std::vector<std::string>& wanted = {});

}  // namespace nimbrel
