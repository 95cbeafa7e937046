#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Expected.hpp"

namespace nimbrel {

// A program started to run on alone: nobody waits for its result.
struct DetachedLaunch {
  // Absolute path of the program; no search.
  std::string executable;
  // The whole argument vector, the program's own name first.
  std::vector<std::string> arguments;
  // "NAME=value" entries; nothing passes this process's environment on unchanged.
  std::optional<std::vector<std::string>> environment;
  // Where it starts; nothing keeps this process's working folder.
  std::optional<std::filesystem::path> workingFolder;
  // Receives its standard output and standard error; -1 leaves them this process's own.
  int outputFd = -1;
  // Its own session (setsid), away from this process's terminal and process group.
  bool newSession = false;
};

// Starts the program with standard input from /dev/null and no other descriptor of ours. The
// child is reaped in the background when it exits. The error names the system's reason.
Expected<pid_t> startDetached(const DetachedLaunch& launch);

}  // namespace nimbrel
