#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// The kinds of entity the live channel streams; each has its own map in the entity store.
enum class LiveEntityKind { acct, chat, prompt, reply, draft, meta, job };

inline constexpr std::array<LiveEntityKind, 7> allLiveEntityKinds = {
    LiveEntityKind::acct,  LiveEntityKind::chat, LiveEntityKind::prompt, LiveEntityKind::reply,
    LiveEntityKind::draft, LiveEntityKind::meta, LiveEntityKind::job};

// The kind whose wire string is exactly `raw`.
std::optional<LiveEntityKind> liveEntityKind(std::string_view raw);
std::string_view wireString(LiveEntityKind kind);

// One entity named by its kind and its id (a draft's id is its chat's id; the meta entity's
// id is empty).
struct LiveRef {
  LiveEntityKind kind = LiveEntityKind::meta;
  std::string id;

  static LiveRef meta() { return {LiveEntityKind::meta, ""}; }

  // The kind's wire string, a colon and the id, nothing escaped.
  std::string description() const;

  struct Hash {
    size_t operator()(const LiveRef& ref) const;
  };

  template <class V>
  void fields(V& v) {
    v("kind", kind);
    v("id", id);
  }
  bool operator==(const LiveRef&) const = default;
};
NIMBREL_JSON(LiveRef)

using LiveRefSet = std::unordered_set<LiveRef, LiveRef::Hash>;

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<LiveEntityKind> {
  static constexpr std::pair<LiveEntityKind, std::string_view> cases[] = {
      {LiveEntityKind::acct, "acct"},     {LiveEntityKind::chat, "chat"},
      {LiveEntityKind::prompt, "prompt"}, {LiveEntityKind::reply, "reply"},
      {LiveEntityKind::draft, "draft"},   {LiveEntityKind::meta, "meta"},
      {LiveEntityKind::job, "job"}};
};
}  // namespace nimbrel::json
