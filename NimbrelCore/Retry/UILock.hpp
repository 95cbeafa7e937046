#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

// The one lock every piece of desktop automation in this process holds while it reads or drives
// the desktop app's windows, so that two automations never interleave. Recursive: a holder may
// take it again. It does not coordinate separate processes.
namespace nimbrel::UILock {

std::recursive_mutex& mutex();

// Waits for the lock, runs `body` and returns its value.
template <class Body>
decltype(auto) run(Body&& body) {
  std::lock_guard guard(mutex());
  return std::forward<Body>(body)();
}

// Runs `body` only when the lock is free (or already held by this thread). A busy lock gives
// nothing at once (false for a body without a value) and the body does not run.
template <class Body>
auto tryRun(Body&& body) {
  using Value = std::invoke_result_t<Body>;
  std::unique_lock guard(mutex(), std::try_to_lock);
  if constexpr (std::is_void_v<Value>) {
    if (!guard.owns_lock()) return false;
    std::forward<Body>(body)();
    return true;
  } else {
    if (!guard.owns_lock()) return std::optional<Value>();
    return std::optional<Value>(std::forward<Body>(body)());
  }
}

}  // namespace nimbrel::UILock
