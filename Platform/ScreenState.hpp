#pragma once

#include <deque>
#include <mutex>
#include <string_view>

namespace nimbrel {

// Whether keys may be pressed into another program: the screen unlocked, the display awake,
// and this process trusted to post keyboard events.
struct MacScreen {
  bool locked = false;
  bool displayAsleep = false;
  bool accessibility = false;

  bool blocksKeys() const { return locked || displayAsleep || !accessibility; }
  bool operator==(const MacScreen&) const = default;

  // This system's screen. On Linux there is no lock-screen or display query to use and no
  // way to post keys into other programs, so it reports unlocked, awake and no Accessibility.
  static MacScreen probe();
  // Wakes a sleeping display; on Linux it does nothing.
  static void wake();
};

// Why keys can't be posted here, for messages.
inline constexpr std::string_view screenKeysUnavailable =
    "Keys can't be posted into other programs on this system: answer through tmux instead.";

// A screen for tests: hands out the scripted states in order, repeating the last one, and
// counts wake-ups.
class ScriptedScreen {
 public:
  explicit ScriptedScreen(std::deque<MacScreen> states) : states_(std::move(states)) {}

  MacScreen read() {
    std::lock_guard lock(mutex_);
    ++reads_;
    MacScreen state = states_.front();
    if (states_.size() > 1) states_.pop_front();
    return state;
  }
  void wake() {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int wakes() const {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<MacScreen> states_;
  int reads_ = 0;
  int wakes_ = 0;
};

}  // namespace nimbrel
