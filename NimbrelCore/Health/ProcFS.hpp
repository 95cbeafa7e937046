#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

namespace procfs_detail {
// One small /proc or /sys file, read without blocking; nothing when it cannot be read.
std::optional<std::string> slurp(const std::filesystem::path& file);
}  // namespace procfs_detail

// What one /proc/<pid> says about a process on one reading.
struct ProcStat {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  Date started;
  std::uint64_t cpuTicks = 0;  // utime + stime, in clock ticks
  std::int64_t footprint = 0;  // RssAnon + VmSwap, bytes
  uid_t owner = 0;             // effective user id
};

// The processes below a /proc root (the real "/proc", or a fixture tree in tests).
class ProcFS {
 public:
  explicit ProcFS(std::filesystem::path root = "/proc");

  // Every process owned by `uid` that has not exited, in ascending pid order.
  std::vector<ProcStat> ownedBy(uid_t uid) const;
  // One process; nothing when it is gone or has exited.
  std::optional<ProcStat> read(std::int32_t pid) const;
  // The executable's path; empty when it cannot be read.
  std::string exePath(std::int32_t pid) const;
  // The kernel's short name, or "pid N" when it cannot be read.
  std::string shortName(std::int32_t pid) const;
  // Clock ticks per second (USER_HZ).
  std::uint64_t ticksPerSecond() const { return ticksPerSecond_; }

 private:
  std::filesystem::path root_;
  double bootTime_ = 0;
  std::uint64_t ticksPerSecond_ = 100;
};

}  // namespace nimbrel
