#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel {

// Descriptors watched for readiness by one thread (epoll, level-triggered), each under a key of
// the caller's, with a wake-up that any thread may ring to end a wait early.
class PollSet {
 public:
  struct Ready {
    std::uint64_t key = 0;
    bool readable = false;  // or at end of file
    bool writable = false;
    bool failed = false;  // hung up both ways or in error: a read or write tells which
  };

  PollSet();
  ~PollSet();
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  // False when the kernel gave no epoll or eventfd descriptor.
  bool valid() const { return epoll_ >= 0 && wake_ >= 0; }

  // Watches `fd` under `key` (any but UINT64_MAX, the wake-up's own) for reading and/or
  // writing; `watch` again changes what is watched.
  // A descriptor that is closed leaves the set by itself.
  bool watch(int fd, std::uint64_t key, bool read, bool write);
  void forget(int fd);

  // Waits at most `timeoutMs` (-1: without limit) for a watched descriptor or a wake-up. The
  // ready descriptors; empty after a time-out or a wake-up alone.
  const std::vector<Ready>& wait(int timeoutMs);
  // Ends the current or the next wait. Safe from any thread.
  void wake();

 private:
  int epoll_ = -1;
  int wake_ = -1;
  std::vector<Ready> ready_;
};

}  // namespace nimbrel
