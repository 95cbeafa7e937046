#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {

// A message of the phone's JSON stream, from the phone to the Mac.
struct WSClientMessage {
  enum class Kind { subscribe, unsubscribe, ping, watchSystem, unwatchSystem };

  Kind type = Kind::ping;
  std::optional<std::string> chatId;  // with subscribe
  std::optional<bool> cursors;        // with subscribe: true asks for the cursor form

  template <class V>
  void fields(V& v) {
    v("type", type);
    v("chatId", chatId);
    v("cursors", cursors);
  }
  bool operator==(const WSClientMessage&) const = default;
};
NIMBREL_JSON(WSClientMessage)

// A message of the phone's JSON stream, from the Mac to the phone: one flat object whose "type"
// names the case.
struct WSServerMessage {
  struct Messages {
    std::string chatId;
    std::vector<ChatMessage> messages;
    bool reset = false;  // true: replaces what the phone shows; false: appended
    std::optional<std::int64_t> before;
    std::optional<std::string> cursor;

    template <class V>
    void fields(V& v) {
      v("chatId", chatId);
      v("messages", messages);
      v("reset", reset, json::defaulted);
      v("before", before);
      v("cursor", cursor);
    }
  };
  struct Work {
    std::string chatId;
    LiveWork work;

    template <class V>
    void fields(V& v) {
      v("chatId", chatId);
      v("work", work);
    }
  };
  struct Pong {};

  std::variant<Snapshot, Messages, Work, Job, SystemHealth, Pong> payload;

  // The case name written as "type".
  std::string_view type() const;
};
NIMBREL_JSON(WSServerMessage)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<WSClientMessage::Kind> {
  using Kind = WSClientMessage::Kind;
  static constexpr std::pair<Kind, std::string_view> cases[] = {
      {Kind::subscribe, "subscribe"},
      {Kind::unsubscribe, "unsubscribe"},
      {Kind::ping, "ping"},
      {Kind::watchSystem, "watchSystem"},
      {Kind::unwatchSystem, "unwatchSystem"},
  };
};
}  // namespace nimbrel::json
