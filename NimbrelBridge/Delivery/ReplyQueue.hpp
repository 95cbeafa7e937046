#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbrelBridge/Delivery/StoreFile.hpp"
#include "NimbrelProtocol/Models/QueuedReply.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel::bridge {

// Replies written on the phone that wait, per chat and in arrival order, to be typed into their
// chat. The host takes a chat's waiting replies, and puts back with an error those it could not
// deliver; the phone retries or drops them. Kept in a file (reply-queue.json) when one is given.
class ReplyQueue {
 public:
  explicit ReplyQueue(std::optional<std::filesystem::path> file,
                      std::shared_ptr<const Clock> clock = systemClock());

  std::vector<QueuedReply> all() const;
  bool has(const std::string& chatId) const;
  std::set<std::string> waitingChats() const;

  QueuedReply add(const std::string& chatId, const std::string& text);
  bool remove(const std::string& id);
  // Waiting again, last in the queue, without its error.
  void retry(const std::string& id);
  // The chat's waiting replies, in queue order; its failed ones stay.
  std::vector<QueuedReply> take(const std::string& chatId);
  // Copies carrying `error`, in front of the queue in the given order.
  void fail(const std::vector<QueuedReply>& replies, const std::string& error);

  // The texts joined with a blank line between them.
  static std::string combined(const std::vector<QueuedReply>& replies);

 private:
  void save();

  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex lock_;
  StoreFile file_;
  std::vector<QueuedReply> items_;
};

}  // namespace nimbrel::bridge
