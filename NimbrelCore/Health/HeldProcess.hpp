#pragma once

#include <sys/types.h>

#include <optional>

namespace nimbrel {

// A process held by a pidfd from the moment it is opened: a signal sent through it can only
// reach that process, never a later one that was given the same pid.
class HeldProcess {
 public:
  // Nothing when no process has this pid.
  static std::optional<HeldProcess> open(pid_t pid);
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();

  pid_t pid() const { return pid_; }
  // Whether the signal was delivered; signal 0 asks whether the process still exists.
  bool signal(int number) const;

 private:
  HeldProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace nimbrel
