/*
 * Each object owns one pidfd, which open obtains, signal sends through and the destructor closes.
 */
#include "NimbrelCore/Health/HeldProcess.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <utility>

namespace nimbrel {

std::optional<HeldProcess> HeldProcess::open(pid_t pid) {
  if (pid < 1) return std::nullopt;
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  return HeldProcess(pid, static_cast<int>(fd));
}

// The source is left with -1, so its destructor closes nothing and its signal returns false, while
// pid() still answers.
HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldProcess::signal(int number) const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, number, nullptr, 0) == 0;
}

}  // namespace nimbrel
