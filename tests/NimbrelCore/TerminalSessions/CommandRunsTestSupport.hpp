#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"

namespace nimbrel::command_runs_test {

using core_test::putFile;
using core_test::ScratchFolder;

inline void setMtime(const std::filesystem::path& file, double seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>((seconds - static_cast<double>(times[0].tv_sec)) * 1e9);
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// A run record as `prepare` writes it, placed by hand.
inline void putRun(const std::filesystem::path& dir, const std::string& id,
                   const std::string& command, double startedAt, bool shell = true,
                   const std::string& cwd = "/home/me/proj") {
  CommandRuns::Run run{id, command, cwd, Date{startedAt}, std::nullopt};
  if (shell) run.shell = true;
  putFile(dir / (id + ".json"), *json::encode(run, json::Style::wire()));
  setMtime(dir / (id + ".json"), startedAt);
}

inline bool alwaysAlive(std::int32_t, std::optional<Date>) {
  return true;
}
inline bool neverAlive(std::int32_t, std::optional<Date>) {
  return false;
}

}  // namespace nimbrel::command_runs_test
