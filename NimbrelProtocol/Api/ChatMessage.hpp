#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// One message of a chat as the phone shows it.
struct ChatMessage {
  enum class Kind { user, assistant, tool, error };

  std::string id;
  Kind kind = Kind::user;
  Date at;
  std::string text;  // for a tool message: a one-line summary of the call
  std::optional<std::string> toolName;
  std::optional<bool> toolOK;  // absent until the tool's result has arrived
  std::optional<std::string> toolUseId;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("kind", kind);
    v("at", at);
    v("text", text);
    v("toolName", toolName);
    v("toolOK", toolOK);
    v("toolUseId", toolUseId);
  }
  bool operator==(const ChatMessage&) const = default;
};
NIMBREL_JSON(ChatMessage)

// How the phone asks for the page before a page: a cursor token or a message index.
struct OlderCursor {
  std::variant<std::string, std::int64_t> value;

  // A present cursor wins over an index (even an empty cursor); nothing when neither is given.
  static std::optional<OlderCursor> from(const std::optional<std::string>& cursor,
                                         std::optional<std::int64_t> index);
  bool isToken() const { return value.index() == 0; }
  bool operator==(const OlderCursor&) const = default;
};

// A page of a chat's messages, oldest first. `before` is the index of the page's first message
// (index paging), `cursor` names the position before it (cursor paging); neither on the oldest.
struct MessagesPage {
  std::vector<ChatMessage> messages;
  std::optional<std::int64_t> before;
  std::optional<std::string> cursor;

  std::optional<OlderCursor> older() const { return OlderCursor::from(cursor, before); }

  template <class V>
  void fields(V& v) {
    v("messages", messages);
    v("before", before);
    v("cursor", cursor);
  }
  bool operator==(const MessagesPage&) const = default;
};
NIMBREL_JSON(MessagesPage)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<ChatMessage::Kind> {
  using Kind = ChatMessage::Kind;
  static constexpr std::pair<Kind, std::string_view> cases[] = {
      {Kind::user, "user"},
      {Kind::assistant, "assistant"},
      {Kind::tool, "tool"},
      {Kind::error, "error"},
  };
};
}  // namespace nimbrel::json
