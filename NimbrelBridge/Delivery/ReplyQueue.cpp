#include "NimbrelBridge/Delivery/ReplyQueue.hpp"

#include <algorithm>

#include "NimbrelBridge/Delivery/StoreCoding.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel::bridge {

ReplyQueue::ReplyQueue(std::optional<std::filesystem::path> file,
                       std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), file_(std::move(file)) {
  const auto text = file_.load();
  if (!text) return;
  if (auto items = store_coding::decodeWire<std::vector<QueuedReply>>(*text)) {
    items_ = std::move(*items);
  } else {
    file_.markUnreadable();
  }
}

std::vector<QueuedReply> ReplyQueue::all() const {
  std::lock_guard guard(lock_);
  return items_;
}

bool ReplyQueue::has(const std::string& chatId) const {
  std::lock_guard guard(lock_);
  return std::any_of(items_.begin(), items_.end(), [&](const QueuedReply& reply) {
    return reply.chatId == chatId && !reply.error;
  });
}

std::set<std::string> ReplyQueue::waitingChats() const {
  std::lock_guard guard(lock_);
  std::set<std::string> chats;
  for (const auto& reply : items_) {
    if (!reply.error) chats.insert(reply.chatId);
  }
  return chats;
}

QueuedReply ReplyQueue::add(const std::string& chatId, const std::string& text) {
  std::lock_guard guard(lock_);
  QueuedReply reply{randomUuidOrAbort(), chatId, text, Date{clock_->now()}, std::nullopt};
  items_.push_back(reply);
  save();
  return reply;
}

bool ReplyQueue::remove(const std::string& id) {
  std::lock_guard guard(lock_);
  const bool found =
      std::erase_if(items_, [&](const QueuedReply& reply) { return reply.id == id; }) > 0;
  save();
  return found;
}

void ReplyQueue::retry(const std::string& id) {
  std::lock_guard guard(lock_);
  const auto found = std::find_if(items_.begin(), items_.end(),
                                  [&](const QueuedReply& reply) { return reply.id == id; });
  if (found != items_.end()) {
    QueuedReply reply = std::move(*found);
    items_.erase(found);
    reply.error.reset();
    items_.push_back(std::move(reply));
  }
  save();
}

std::vector<QueuedReply> ReplyQueue::take(const std::string& chatId) {
  std::lock_guard guard(lock_);
  std::vector<QueuedReply> taken;
  std::vector<QueuedReply> kept;
  for (auto& reply : items_) {
    (reply.chatId == chatId && !reply.error ? taken : kept).push_back(std::move(reply));
  }
  items_ = std::move(kept);
  save();
  return taken;
}

void ReplyQueue::fail(const std::vector<QueuedReply>& replies, const std::string& error) {
  std::lock_guard guard(lock_);
  std::vector<QueuedReply> failed = replies;
  for (auto& reply : failed) reply.error = error;
  items_.insert(items_.begin(), failed.begin(), failed.end());
  save();
}

std::string ReplyQueue::combined(const std::vector<QueuedReply>& replies) {
  std::string text;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += replies[i].text;
  }
  return text;
}

void ReplyQueue::save() {
  if (!file_.file()) return;
  if (const auto bytes = store_coding::encodeWire(items_)) file_.save(*bytes);
}

}  // namespace nimbrel::bridge
