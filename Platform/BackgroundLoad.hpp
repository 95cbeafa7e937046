#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace nimbrel {

// A value made on a thread of its own from the moment this is constructed, so that its owner
// does other work meanwhile. The first value() waits for that thread, or makes the value
// itself when the thread has not begun yet: a busy machine may start a new thread late, and
// the owner would only wait for it. The value is made once either way. One owner: value() is
// never called from two threads at a time.
template <class T>
class BackgroundLoad {
 public:
  template <class Make>
  explicit BackgroundLoad(Make make) : make_(std::move(make)) {
    try {
      pending_ =
          std::async(std::launch::async, [claimed = claimed_, make = make_]() -> std::optional<T> {
            if (claimed->exchange(true)) return std::nullopt;
            return make();
          });
    } catch (const std::system_error&) {
      // No thread: the first value() makes it.
    }
  }

  T& value() {
    settle();
    return value_;
  }
  const T& value() const {
    settle();
    return value_;
  }

 private:
  void settle() const {
    if (settled_) return;
    settled_ = true;
    if (!claimed_->exchange(true)) {
      value_ = make_();
    } else if (auto made = pending_.get()) {
      value_ = std::move(*made);
    }
  }

  std::shared_ptr<std::atomic<bool>> claimed_ = std::make_shared<std::atomic<bool>>(false);
  std::function<T()> make_;
  mutable std::future<std::optional<T>> pending_;
  mutable bool settled_ = false;
  mutable T value_{};
};

}  // namespace nimbrel
