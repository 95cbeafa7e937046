#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// The text a user has begun in a chat but not sent.
struct ChatDraft {
  // Where the text was last written: typed on the phone, or seen in the desktop app's composer.
  enum class Source { phone, desktop };

  std::string text;
  Source source = Source::phone;
  Date at;

  template <class V>
  void fields(V& v) {
    v("text", text);
    v("source", source);
    v("at", at);
  }
  bool operator==(const ChatDraft&) const = default;
};
NIMBREL_JSON(ChatDraft)

// A continue message scheduled for a chat; at most one per chat, so its id is the chat id.
struct ScheduledContinue {
  std::string chatId;
  std::string profileId;
  std::string title;
  Date fireAt;
  Date createdAt;
  std::string text;
  std::optional<std::string> note;  // set when the schedule postpones the continue

  const std::string& id() const { return chatId; }

  template <class V>
  void fields(V& v) {
    v("chatId", chatId);
    v("profileId", profileId);
    v("title", title);
    v("fireAt", fireAt);
    v("createdAt", createdAt);
    v("text", text);
    v("note", note);
  }
  bool operator==(const ScheduledContinue&) const = default;
};
NIMBREL_JSON(ScheduledContinue)

// The chat edit that waits until the desktop app's window for its profile is closed.
struct ChatEditNote {
  std::string id;    // the queued edit's id
  std::string text;  // the one-line waiting text
  std::optional<std::string> why;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("text", text);
    v("why", why);
  }
  bool operator==(const ChatEditNote&) const = default;
};
NIMBREL_JSON(ChatEditNote)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<ChatDraft::Source> {
  static constexpr std::pair<ChatDraft::Source, std::string_view> cases[] = {
      {ChatDraft::Source::phone, "phone"},
      {ChatDraft::Source::desktop, "desktop"},
  };
};
}  // namespace nimbrel::json
