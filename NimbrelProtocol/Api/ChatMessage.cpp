#include "NimbrelProtocol/Api/ChatMessage.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

std::optional<OlderCursor> OlderCursor::from(const std::optional<std::string>& cursor,
                                             std::optional<std::int64_t> index) {
  if (cursor) return OlderCursor{*cursor};
  if (index) return OlderCursor{*index};
  return std::nullopt;
}

NIMBREL_JSON_DEFINE(ChatMessage)
NIMBREL_JSON_DEFINE(MessagesPage)

}  // namespace nimbrel
