/*
 * Keeps at most one runOne posted or running: add posts it when there is none, and each runOne
 * does one slice outside the lock, then posts the next while an owner still waits.
 */
#include "NimbrelBridge/Server/TakingTurns.hpp"

namespace nimbrel::bridge {

void TakingTurns::add(const std::string& owner, Slice work) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    auto& queue = waiting_[owner];
    // An owner whose slice is running is not listed here; runOne lists it again afterwards, so no
    // owner stands in `turns_` twice.
    if (queue.empty() && current_ != owner) turns_.push_back(owner);
    queue.push_back(std::move(work));
    post = !posted_;
    posted_ = true;
  }
  if (post) post_([this] { runOne(); });
}

void TakingTurns::runOne() {
  Slice work;
  {
    std::lock_guard lock(mutex_);
    if (turns_.empty()) {
      posted_ = false;
      return;
    }
    current_ = std::move(turns_.front());
    turns_.pop_front();
    auto& queue = waiting_[*current_];
    work = std::move(queue.front());
    queue.pop_front();
  }
  const bool done = work();
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(*current_);
    if (!done) found->second.push_front(std::move(work));
    if (found->second.empty()) {
      waiting_.erase(found);
    } else {
      turns_.push_back(*current_);
    }
    current_.reset();
    if (turns_.empty()) {
      posted_ = false;
      return;
    }
  }
  post_([this] { runOne(); });
}

}  // namespace nimbrel::bridge
