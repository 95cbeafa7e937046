#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"

namespace nimbrel {

// Answers from the phone chosen per question: question text to the chosen label.
using PromptAnswers = std::map<std::string, std::string>;

// The message that carries a phone answer into a chat continued in the background.
namespace TakeOverMessage {
inline constexpr std::string_view lead =
    "(From my phone: the terminal couldn't take my answer, so this chat now continues in the "
    "background.)";

std::string text(const PendingPrompt& prompt, PromptDecision decision,
                 const std::optional<PromptAnswers>& answers);
}  // namespace TakeOverMessage

// Whether a chat may be taken over, and then what to end and what to run.
struct TakeOverPlan {
  // End `pid` (when there is one), then run `text` in the background (when there is one).
  struct EndThenRun {
    std::optional<std::int32_t> pid;
    std::optional<std::string> text;
    bool operator==(const EndThenRun&) const = default;
  };
  struct Refuse {
    std::string sentence;
    bool operator==(const Refuse&) const = default;
  };
  std::variant<EndThenRun, Refuse> value;

  static TakeOverPlan decide(bool isTerminalChat, bool runningInBackground,
                             std::optional<std::int32_t> terminalPid,
                             const std::optional<std::string>& text);

  bool operator==(const TakeOverPlan&) const = default;
};

}  // namespace nimbrel
