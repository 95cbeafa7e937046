#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace nimbrel::process_test {

// A child process the test starts with /bin/sh, killed and reaped when the test ends.
class ShellChild {
 public:
  explicit ShellChild(const std::string& script, const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{"sh", "-c", script, "sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, pointers.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~ShellChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;

  pid_t pid() const { return pid_; }

  // Ends the child and waits until it has exited, leaving it a zombie (not reaped).
  bool killAndLeaveZombie() {
    if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
  }
  // Waits for the child's exit and reaps it.
  bool reap() {
    if (pid_ <= 0 || reaped_) return false;
    reaped_ = ::waitpid(pid_, nullptr, 0) == pid_;
    return reaped_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace nimbrel::process_test
