/*
 * Gives the health tests two kinds of process to look at: entries written into a fake /proc tree,
 * where each figure is chosen, and real forked children that burn processor time, hold memory or
 * just sleep. Both clean up after themselves when they go out of scope.
 */
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "NimbrelCore/Health/HeldProcess.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::health_test {

// A /proc tree in a scratch folder, with exactly the figures a test writes.
class FakeProc {
 public:
  FakeProc() { files_test::putFile(root() / "stat", "cpu  1 2 3\nbtime 1000\n"); }
  std::filesystem::path root() const { return folder_.path(); }

  struct Proc {
    int pid = 0;
    int ppid = 1;
    std::string comm = "proc";
    std::string exe;  // empty: no exe link
    unsigned long long cpuTicks = 0;
    unsigned long long startTicks = 100;
    long long rssAnonKB = 0;
    long long swapKB = 0;
    unsigned uid = ::getuid();
    char state = 'S';
  };

  // Writes the whole entry anew, so a second call for the same pid sets fields it doesn't name
  // back to their defaults.
  void put(const Proc& p) {
    auto dir = root() / std::to_string(p.pid);
    std::filesystem::create_directories(dir);
    // Follows the field order of /proc/<pid>/stat: the processor ticks are field 14 and the start
    // ticks field 22. The numbers between are fillers that keep those positions.
    files_test::putFile(dir / "stat", std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " +
                                          std::to_string(p.ppid) + " 1 1 0 -1 0 0 0 0 0 " +
                                          std::to_string(p.cpuTicks) + " 0 0 0 20 0 1 0 " +
                                          std::to_string(p.startTicks) + " 1000 100\n");
    files_test::putFile(dir / "status", "Name:\t" + p.comm + "\nUid:\t" + std::to_string(p.uid) +
                                            "\t" + std::to_string(p.uid) + "\t0\t0\nRssAnon:\t" +
                                            std::to_string(p.rssAnonKB) + " kB\nVmSwap:\t" +
                                            std::to_string(p.swapKB) + " kB\n");
    files_test::putFile(dir / "comm", p.comm + "\n");
    std::error_code ignored;
    // An old link has to go first, since create_symlink fails on an existing name.
    std::filesystem::remove(dir / "exe", ignored);
    if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
  }
  void remove(int pid) { std::filesystem::remove_all(root() / std::to_string(pid)); }

 private:
  files_test::ScratchFolder folder_;
};

// A forked child that runs `body` until the test ends; killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::function<void()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      // Keeps the child from returning into the test runner it was forked from.
      for (;;) ::pause();
    }
    if (pid_ > 0) held_ = HeldProcess::open(pid_);
  }
  ~Child() {
    if (pid_ > 0 && held_) {
      held_->signal(SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and reap the same child a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for it to end (after a signal), reaping it.
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    // Once reaped, the pid may be given to another process; without the handle the destructor
    // sends it nothing.
    held_.reset();
  }

 private:
  pid_t pid_ = -1;
  std::optional<HeldProcess> held_;
};

inline void busyLoop() {
  // volatile makes each step count as a side effect, so the compiler can't drop the loop.
  volatile unsigned long spin = 0;
  for (;;) spin = spin + 1;
}

inline void holdMemory(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Anonymous pages take up memory once they are written to, so each byte is set. The block is
  // left mapped for as long as the process lives.
  if (block != MAP_FAILED) std::memset(block, 1, bytes);
}

}  // namespace nimbrel::health_test
