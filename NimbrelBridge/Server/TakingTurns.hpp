#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nimbrel::bridge {

// Work of many owners done a slice at a time, the owners in turn: an owner's backlog delays
// another owner's work by at most one slice of each owner with work waiting. An owner's own
// work is done in the order it was added. Runs wherever `post` sends it, one slice a post.
class TakingTurns {
 public:
  // Does one bounded piece of work; true once the work is done.
  using Slice = std::function<bool()>;
  using Post = std::function<void(std::function<void()>)>;

  explicit TakingTurns(Post post) : post_(std::move(post)) {}

  void add(const std::string& owner, Slice work);

 private:
  void runOne();

  Post post_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Slice>> waiting_;  // by owner
  std::deque<std::string> turns_;                     // owners with work waiting, next first
  std::optional<std::string> current_;                // the owner whose slice runs now
  bool posted_ = false;
};

}  // namespace nimbrel::bridge
