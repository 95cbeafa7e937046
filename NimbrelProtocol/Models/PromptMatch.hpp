#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Models/PendingPrompt.hpp"

namespace nimbrel {

// Which waiting prompt an answer from the phone is meant for.
struct PromptMatch {
  struct Found {
    PendingPrompt prompt;
    bool operator==(const Found&) const = default;
  };
  // Nothing waits in that chat any more.
  struct AlreadyAnswered {
    bool operator==(const AlreadyAnswered&) const = default;
  };
  // The chat waits, but on another prompt.
  struct Changed {
    bool operator==(const Changed&) const = default;
  };
  std::variant<Found, AlreadyAnswered, Changed> value;

  // `toolUse` gives the tool-use id behind a waiting prompt; it is called only during the call.
  static PromptMatch resolve(
      const std::string& promptId, const std::string& chatId,
      const std::vector<PendingPrompt>& prompts,
      const std::function<std::optional<std::string>(const PendingPrompt&)>& toolUse,
      const std::optional<std::string>& answeredToolUse);

  // The tool-use id of a prompt found in a transcript: its id is the chat id, "/" or ":", and
  // the tool-use id.
  static std::optional<std::string> transcriptToolUse(std::string_view promptId,
                                                      std::string_view chatId);

  bool operator==(const PromptMatch&) const = default;
};

}  // namespace nimbrel
