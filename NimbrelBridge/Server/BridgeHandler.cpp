#include "NimbrelBridge/Server/BridgeHandler.hpp"

#include <charconv>

namespace nimbrel::bridge {

std::optional<std::int64_t> cursorIndex(std::string_view cursor) {
  std::string_view digits = cursor;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value fits.
  const std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<MessagesPage> BridgeHandler::cursorMessages(const std::string& chatId,
                                                          const std::optional<std::string>& cursor,
                                                          std::int64_t limit) {
  if (!cursor) return messages(chatId, std::nullopt, limit);
  const auto before = cursorIndex(*cursor);
  if (!before) return MessagesPage{};
  auto page = messages(chatId, *before, limit);
  if (!page) return std::nullopt;
  page->cursor.reset();
  if (page->before) page->cursor = std::to_string(*page->before);
  return page;
}

std::optional<PagedSubscription> BridgeHandler::subscribePage(const std::string& chatId,
                                                              std::int64_t limit) {
  auto subscription = subscribe(chatId);
  if (!subscription) return std::nullopt;
  PagedSubscription paged{std::move(subscription->source), {}};
  auto& all = subscription->messages;
  const auto count = static_cast<std::int64_t>(all.size());
  const std::int64_t dropped = count - limit;
  if (dropped >= 1) {
    paged.page.messages.assign(std::make_move_iterator(all.begin() + dropped),
                               std::make_move_iterator(all.end()));
    paged.page.cursor = std::to_string(dropped);
  } else {
    paged.page.messages = std::move(all);
  }
  return paged;
}

std::variant<MessagesPage, PageRefusal> BridgeHandler::agentMessages(
    const std::string&, const std::string&, const std::optional<std::string>&, std::int64_t) {
  return PageRefusal{404, "This Mac can't show sub-agents. Update Nimbrel on the Mac."};
}

std::optional<FolderCheck> BridgeHandler::checkFolder(const std::string&) {
  return std::nullopt;
}

bool BridgeHandler::setDraft(const std::string&, const std::string&, const Device&) {
  return false;
}

}  // namespace nimbrel::bridge
