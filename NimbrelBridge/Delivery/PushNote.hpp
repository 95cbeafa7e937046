#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {
struct PendingPrompt;
}

namespace nimbrel::bridge {

// The user-info keys of a prompt note that carries the prompt itself.
namespace PushLiveKey {
inline constexpr const char* prompt = "livePrompt";
inline constexpr const char* epoch = "liveEpoch";
inline constexpr const char* seq = "liveSeq";
}  // namespace PushLiveKey

// One alert notification for the phone. Lengths count user-perceived characters.
struct PushNote {
  // The live-sync position a prompt note carries beside the prompt.
  struct Live {
    std::string epoch;
    std::uint64_t seq = 0;
  };

  static constexpr size_t maxTitle = 120;
  static constexpr size_t maxBody = 240;
  static constexpr size_t maxCollapseId = 64;
  // The most bytes a prompt note's payload may have when it carries the prompt; the sender's
  // own keys go on top.
  static constexpr size_t maxPromptPayloadBytes = 3936;

  std::string category;
  std::string title;
  std::string body;
  std::optional<std::string> threadId;
  std::optional<std::string> collapseId;
  std::map<std::string, std::string> userInfo;
  bool mutableContent = false;

  // Keeps the first 120 characters of the title, 240 of the body and 64 of the collapse id.
  static PushNote make(std::string category, std::string_view title, std::string_view body,
                       std::optional<std::string> threadId = std::nullopt,
                       std::optional<std::string> collapseId = std::nullopt,
                       std::map<std::string, std::string> userInfo = {},
                       bool mutableContent = false);
  // The note for a waiting prompt of the named account.
  static PushNote prompt(const PendingPrompt& prompt, std::string_view account,
                         const std::optional<Live>& live = std::nullopt);
  static std::string promptCollapseId(std::string_view chat);

  // The request body: compact JSON, sorted keys; the note's own user-info keys win over
  // extras of the same name. Empty when it cannot be written.
  std::string payload(const std::map<std::string, std::string>& extra = {}) const;
  // The prompt's wire JSON, its detail cut as far as needed for this note's payload to stay
  // within maxPromptPayloadBytes; nothing when even no detail does not fit.
  std::optional<std::string> fittingPromptJSON(const PendingPrompt& prompt) const;

  bool operator==(const PushNote&) const = default;
};

}  // namespace nimbrel::bridge
