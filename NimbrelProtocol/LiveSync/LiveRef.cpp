/*
 * Turns entity kinds into wire strings and back through the JSON helpers, and builds a reference's
 * text form and hash on those strings.
 */
#include "NimbrelProtocol/LiveSync/LiveRef.hpp"

#include <functional>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

std::optional<LiveEntityKind> liveEntityKind(std::string_view raw) {
  return json::fromRaw<LiveEntityKind>(raw);
}

std::string_view wireString(LiveEntityKind kind) {
  return json::rawValue(kind);
}

std::string LiveRef::description() const {
  std::string text(wireString(kind));
  text += ':';
  text += id;
  return text;
}

size_t LiveRef::Hash::operator()(const LiveRef& ref) const {
  // Kind and id are both mixed in, because a draft shares its chat's id and the two would
  // otherwise collide.
  const size_t kindHash = std::hash<std::string_view>{}(wireString(ref.kind));
  return kindHash ^ (std::hash<std::string>{}(ref.id) + 0x9e3779b97f4a7c15ULL + (kindHash << 6) +
                     (kindHash >> 2));
}

NIMBREL_JSON_DEFINE(LiveRef)

}  // namespace nimbrel
