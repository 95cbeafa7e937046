#pragma once

#include <future>
#include <system_error>
#include <utility>

namespace nimbrel {

// A value made on a thread of its own from the moment this is constructed, so that its owner
// does other work meanwhile; the first value() waits for it. When no thread can be started
// the value is made at once. One owner: value() is never called from two threads at a time.
template <class T>
class BackgroundLoad {
 public:
  template <class Make>
  explicit BackgroundLoad(Make make) {
    try {
      pending_ = std::async(std::launch::async, make);
    } catch (const std::system_error&) {
      value_ = make();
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
    if (pending_.valid()) value_ = pending_.get();
  }

  mutable std::future<T> pending_;
  mutable T value_{};
};

}  // namespace nimbrel
