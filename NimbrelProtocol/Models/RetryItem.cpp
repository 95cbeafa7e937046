/*
 * Derives a retry item's id and active state from its fields, and holds its JSON definition.
 */
#include "NimbrelProtocol/Models/RetryItem.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel {

std::string RetryItem::id() const {
  const auto seconds = wholeSeconds(failedAt);
  // Session "s1" failing at second 1700000000 gives "s1@1700000000"; two failures within that
  // second share the id.
  return sessionId + "@" + (seconds ? std::to_string(*seconds) : std::string("invalid"));
}

bool RetryItem::isActive() const {
  return status == Status::waiting || status == Status::running || status == Status::verifying;
}

NIMBREL_JSON_DEFINE(RetryItem)

}  // namespace nimbrel
