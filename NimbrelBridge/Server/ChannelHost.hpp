#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::bridge {

// One chat a WebSocket follows: the host's source of its new messages and running work.
class ChatFeed {
 public:
  virtual ~ChatFeed() = default;
  // The messages that arrived since the last call.
  virtual std::vector<ChatMessage> newMessages() = 0;
  // The chat's running work; nothing for a source that has no notion of it.
  virtual std::optional<LiveWork> liveWork() { return std::nullopt; }
};

// What the two WebSocket channels ask of the host, called on the server's queue. A function
// left empty counts as a host that has no answer.
struct ChannelHost {
  std::function<std::optional<Snapshot>()> snapshot;
  std::function<std::optional<SystemHealth>()> system;
  // Follows a chat with cursor paging: the feed and the newest page of at most `limit`.
  std::function<std::optional<std::pair<std::shared_ptr<ChatFeed>, MessagesPage>>(
      const std::string& chatId, int limit)>
      subscribePage;
  // Follows a chat without cursors: the feed and every message it holds.
  std::function<std::optional<std::pair<std::shared_ptr<ChatFeed>, std::vector<ChatMessage>>>(
      const std::string& chatId)>
      subscribeAll;
};

}  // namespace nimbrel::bridge
