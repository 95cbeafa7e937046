#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// A reply typed on the phone, for the chat the request path names.
struct ReplyBody {
  std::string requestId;
  std::string text;
  std::optional<std::vector<std::string>> attachments;

  // The text to send once the attachments are resolved to `files`; nothing when it is blank.
  std::optional<std::string> textToSend(const std::vector<std::string>& files) const;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("text", text);
    v("attachments", attachments);
  }
  bool operator==(const ReplyBody&) const = default;
};
NIMBREL_JSON(ReplyBody)

enum class PromptDecision { allow, deny, allowAlways };
inline constexpr std::array<PromptDecision, 3> allPromptDecisions = {
    PromptDecision::allow, PromptDecision::deny, PromptDecision::allowAlways};

// The answer to a waiting prompt of the chat the request path names.
struct PromptAnswerBody {
  std::string requestId;
  std::string promptId;
  PromptDecision decision = PromptDecision::allow;
  std::optional<std::map<std::string, std::string>> answers;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("promptId", promptId);
    v("decision", decision);
    v("answers", answers);
  }
  bool operator==(const PromptAnswerBody&) const = default;
};
NIMBREL_JSON(PromptAnswerBody)

enum class NewChatTarget { desktop, terminal };

// A new chat started from the phone.
struct NewChatBody {
  std::string requestId;
  std::string profileId;
  std::string cwd;
  std::string prompt;
  std::optional<bool> trust;
  std::optional<NewChatTarget> target;
  std::optional<bool> openWindow;
  std::optional<std::vector<std::string>> attachments;

  // How the Mac reads the optional fields: absent trust is false, absent target is desktop, and
  // a window opens only for a terminal chat that asks for one.
  bool trusts() const { return trust.value_or(false); }
  NewChatTarget chosenTarget() const { return target.value_or(NewChatTarget::desktop); }
  bool opensWindow() const { return target == NewChatTarget::terminal && openWindow == true; }

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("profileId", profileId);
    v("cwd", cwd);
    v("prompt", prompt);
    v("trust", trust);
    v("target", target);
    v("openWindow", openWindow);
    v("attachments", attachments);
  }
  bool operator==(const NewChatBody&) const = default;
};
NIMBREL_JSON(NewChatBody)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<PromptDecision> {
  static constexpr std::pair<PromptDecision, std::string_view> cases[] = {
      {PromptDecision::allow, "allow"},
      {PromptDecision::deny, "deny"},
      {PromptDecision::allowAlways, "allowAlways"},
  };
};
template <>
struct EnumStrings<NewChatTarget> {
  static constexpr std::pair<NewChatTarget, std::string_view> cases[] = {
      {NewChatTarget::desktop, "desktop"},
      {NewChatTarget::terminal, "terminal"},
  };
};
}  // namespace nimbrel::json
