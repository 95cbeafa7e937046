#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelBridge/Server/BridgeHandler.hpp"
#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::bridge {

// What the two WebSocket channels ask of the host, called on the server's queue. A function
// left empty counts as a host that has no answer.
struct ChannelHost {
  std::function<std::optional<Snapshot>()> snapshot;
  std::function<std::optional<SystemHealth>()> system;
  // Follows a chat with cursor paging: the feed and the newest page of at most `limit`.
  std::function<std::optional<std::pair<std::shared_ptr<MessageSource>, MessagesPage>>(
      const std::string& chatId, int limit)>
      subscribePage;
  // Follows a chat without cursors: the feed and every message it holds.
  std::function<std::optional<std::pair<std::shared_ptr<MessageSource>, std::vector<ChatMessage>>>(
      const std::string& chatId)>
      subscribeAll;

  // Each asks the handler that `handler` gives at the time; none counts as no answer.
  static ChannelHost over(std::function<std::shared_ptr<BridgeHandler>()> handler);
};

}  // namespace nimbrel::bridge
