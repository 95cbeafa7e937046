#pragma once

#include <chrono>
#include <thread>

namespace nimbrel::wait_test {

// How long a test waits for an event before it fails: generous, for loaded, sanitized builds.
inline constexpr std::chrono::seconds kPatience{10};

// True once the condition holds, polling for at most kPatience.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nimbrel::wait_test
