/*
 * Wraps an epoll set in which the wake-up is an eventfd, registered like the other descriptors but
 * under a reserved key. A wake makes it readable and so ends the wait, which drains it and reports
 * just the others. The returned list is reused, so its contents last until the next wait.
 */
#include "Platform/PollSet.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel {

namespace {

constexpr std::uint64_t kWakeKey = UINT64_MAX;
constexpr int kBatch = 64;

}  // namespace

PollSet::PollSet()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!valid()) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    ::close(wake_);
    wake_ = -1;
  }
}

PollSet::~PollSet() {
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool PollSet::watch(int fd, std::uint64_t key, bool read, bool write) {
  epoll_event event{};
  event.events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
  event.data.u64 = key;
  // ENOENT means the descriptor is not in the set: it is new, or its number was closed and reused.
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0) return true;
  return errno == ENOENT && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void PollSet::forget(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

const std::vector<PollSet::Ready>& PollSet::wait(int timeoutMs) {
  ready_.clear();
  epoll_event events[kBatch];
  // A failed or interrupted wait gives -1, which leaves the list empty.
  const int count = ::epoll_wait(epoll_, events, kBatch, timeoutMs);
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events[i];
    if (event.data.u64 == kWakeKey) {
      // Reading resets the counter; left readable, it would end later waits at once.
      std::uint64_t rung = 0;
      [[maybe_unused]] const auto got = ::read(wake_, &rung, sizeof rung);
      continue;
    }
    Ready ready;
    ready.key = event.data.u64;
    ready.readable = (event.events & (EPOLLIN | EPOLLRDHUP)) != 0;
    ready.writable = (event.events & EPOLLOUT) != 0;
    ready.failed = (event.events & (EPOLLHUP | EPOLLERR)) != 0;
    ready_.push_back(ready);
  }
  return ready_;
}

void PollSet::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

}  // namespace nimbrel
