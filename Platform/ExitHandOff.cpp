#include "Platform/ExitHandOff.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <utility>

namespace nimbrel {
namespace {

// The helper runs on this stack beside the process's own threads, in the process's memory, so
// it makes raw system calls only, each with arguments it cannot refuse: no library state is
// touched, and no error is written where a thread of the process would read it.
alignas(64) char helperStack[16 << 10];

#if defined(__clang__)
__attribute__((no_sanitize("address", "undefined", "thread")))
#elif defined(__GNUC__)
__attribute__((no_sanitize_address, no_sanitize_undefined))
#endif
int waitForTheProcess(void* argument) {
  const auto processFd = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(argument));
  // No signal reaches a handler of the process's; a kill still ends the helper.
  std::uint64_t all = ~std::uint64_t{0};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  // Nothing the process opened is held past its end: a reader of its output sees the end at once.
  if (processFd > 0) ::syscall(SYS_close_range, 0u, processFd - 1, 0u);
  ::syscall(SYS_close_range, processFd + 1, ~0u, 0u);
  // The process's descriptor becomes readable once every thread of the process has ended.
  pollfd ended{static_cast<int>(processFd), POLLIN, 0};
  while (::syscall(SYS_ppoll, &ended, 1, nullptr, nullptr, 0) < 0) {
  }
  ::syscall(SYS_exit, 0);
  return 0;
}

}  // namespace

void handOffExitTeardown(std::uint64_t leastResident) {
  // One helper: a second would share the first one's stack.
  static bool handedOff = false;
  if (std::exchange(handedOff, true)) return;
  // The most this process has held resident, in KiB.
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0 ||
      static_cast<std::uint64_t>(usage.ru_maxrss) * 1024 < leastResident) {
    return;
  }
  // The helper closes the process's files with close_range (Linux 5.9), checked here on a
  // number no file has, and waits on a process descriptor (Linux 5.3).
  if (::syscall(SYS_close_range, INT_MAX - 1u, INT_MAX - 1u, 0u) != 0) return;
  const long processFd = ::syscall(SYS_pidfd_open, ::getpid(), 0u);
  if (processFd < 0) return;
  (void)::clone(waitForTheProcess, helperStack + sizeof helperStack, CLONE_VM | SIGCHLD,
                reinterpret_cast<void*>(static_cast<std::uintptr_t>(processFd)));
  ::close(static_cast<int>(processFd));
}

}  // namespace nimbrel
