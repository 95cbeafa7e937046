#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/LiveSync/LiveAsk.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"

namespace nimbrel {

// An answer to a waiting prompt given in one step, such as a notification action: allow, deny
// or one of up to four choices.
struct QuickAnswer {
  enum class Kind { option, allow, deny };

  // The decision and answers of the prompt-answer command a quick answer becomes.
  struct Body {
    PromptDecision decision = PromptDecision::allow;
    std::optional<std::map<std::string, std::string>> answers;
    bool operator==(const Body&) const = default;
  };

  Kind kind = Kind::allow;
  int index = 0;  // for `option`, counted from 0

  static QuickAnswer option(int index) { return {Kind::option, index}; }
  static QuickAnswer allow() { return {Kind::allow, 0}; }
  static QuickAnswer deny() { return {Kind::deny, 0}; }

  // "ALLOW", "DENY", "OPTION_" and the index.
  std::string actionId() const;
  static std::optional<QuickAnswer> fromActionId(std::string_view actionId);
  // "allow", "deny", "option:" and the index.
  std::string token() const;
  static std::optional<QuickAnswer> fromToken(std::string_view token);

  // "PROMPT_CHOICE." and a hash of the labels in their order, the same on every device.
  static std::string choiceCategory(const std::vector<std::string>& options);

  std::optional<Body> body(const std::optional<std::string>& question,
                           const std::optional<std::vector<std::string>>& options) const;
  std::optional<Body> body(const PendingPrompt& prompt) const;
  std::optional<Body> body(const LiveAsk& ask) const;

  bool operator==(const QuickAnswer& other) const {
    return kind == other.kind && (kind != Kind::option || index == other.index);
  }
};

}  // namespace nimbrel
