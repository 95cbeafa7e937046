#include "Platform/ProcessSignal.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "Platform/Processes.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace nimbrel {
namespace process_signal_detail {

// Start times come from clock ticks; two readings of one process agree well within a tick.
constexpr double startTolerance = 0.005;

bool startsAgree(double a, double b) {
  return std::fabs(a - b) < startTolerance;
}

class ProcessDescriptor {
 public:
  explicit ProcessDescriptor(pid_t pid)
      : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), error_(fd_ < 0 ? errno : 0) {}
  ~ProcessDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessDescriptor(const ProcessDescriptor&) = delete;
  ProcessDescriptor& operator=(const ProcessDescriptor&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  int fd_;
  int error_;
};

SignalOutcome outcomeOf(int error) {
  return error == ESRCH ? SignalOutcome::gone : SignalOutcome::refused;
}

}  // namespace process_signal_detail

using namespace process_signal_detail;

std::optional<ProcessIdentity> identifyProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto record = readProcess(pid);
  if (!record || record->hasExited()) return std::nullopt;
  return ProcessIdentity{pid, record->startedAt};
}

bool isStillRunning(const ProcessIdentity& process) {
  auto now = identifyProcess(process.pid);
  return now && startsAgree(now->startedAt, process.startedAt);
}

SignalOutcome signalProcess(const ProcessIdentity& process, int signal) {
  if (process.pid <= 0) return SignalOutcome::gone;
  ProcessDescriptor descriptor(process.pid);
  if (descriptor.fd() < 0 && descriptor.error() != ENOSYS) return outcomeOf(descriptor.error());
  // Checked once the descriptor holds the process, so the one checked is the one signalled.
  if (!isStillRunning(process)) return SignalOutcome::gone;
  int result = 0;
  if (descriptor.fd() >= 0) {
    result =
        static_cast<int>(::syscall(SYS_pidfd_send_signal, descriptor.fd(), signal, nullptr, 0));
  } else {
    result = ::kill(process.pid, signal);
  }
  return result == 0 ? SignalOutcome::sent : outcomeOf(errno);
}

std::optional<ProcessLaunchLine> processLaunchLine(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(length));
  auto arguments = processArguments(pid);
  if (!arguments || arguments->arguments.empty()) return std::nullopt;
  return ProcessLaunchLine{std::move(target), std::move(arguments->arguments)};
}

}  // namespace nimbrel
