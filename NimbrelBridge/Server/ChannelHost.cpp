#include "NimbrelBridge/Server/ChannelHost.hpp"

namespace nimbrel::bridge {

ChannelHost ChannelHost::over(std::function<std::shared_ptr<BridgeHandler>()> handler) {
  ChannelHost result;
  result.snapshot = [handler]() -> std::optional<Snapshot> {
    const auto host = handler();
    return host ? host->snapshot() : std::nullopt;
  };
  result.system = [handler]() -> std::optional<SystemHealth> {
    const auto host = handler();
    return host ? host->system() : std::nullopt;
  };
  result.subscribePage = [handler](const std::string& chatId, int limit)
      -> std::optional<std::pair<std::shared_ptr<MessageSource>, MessagesPage>> {
    const auto host = handler();
    if (!host) return std::nullopt;
    auto paged = host->subscribePage(chatId, limit);
    if (!paged || !paged->source) return std::nullopt;
    return std::pair{std::move(paged->source), std::move(paged->page)};
  };
  result.subscribeAll = [handler](const std::string& chatId)
      -> std::optional<std::pair<std::shared_ptr<MessageSource>, std::vector<ChatMessage>>> {
    const auto host = handler();
    if (!host) return std::nullopt;
    auto all = host->subscribe(chatId);
    if (!all || !all->source) return std::nullopt;
    return std::pair{std::move(all->source), std::move(all->messages)};
  };
  return result;
}

}  // namespace nimbrel::bridge
