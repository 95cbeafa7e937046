#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"
#include "Platform/LeanOptional.hpp"

namespace nimbrel {

// One usage-limit stop reported in a transcript.
struct RateLimitHit {
  Date at;
  std::optional<Date> resetsAt;
  LimitKind kind = LimitKind::other;
  std::string text;

  template <class V>
  void fields(V& v) {
    v("at", at);
    v("resetsAt", resetsAt);
    v("kind", kind);
    v("text", text);
  }
  bool operator==(const RateLimitHit&) const = default;
};
NIMBREL_JSON(RateLimitHit)

// What the end of a chat's transcript shows. The default value is the empty tail.
struct TranscriptTail {
  // What the latest counted message of the transcript is.
  enum class Last {
    none,
    userPrompt,
    toolResult,
    assistantTool,
    assistantDone,
    rateLimited,
    apiError
  };

  Last last = Last::none;
  std::optional<Date> lastAt;
  // Few transcripts stop on a limit: the scan cache keeps a tail per transcript.
  LeanOptional<RateLimitHit> lastRateLimit;
  std::optional<Date> lastSuccessAt;

  template <class V>
  void fields(V& v) {
    v("last", last);
    v("lastAt", lastAt);
    v("lastRateLimit", lastRateLimit);
    v("lastSuccessAt", lastSuccessAt);
  }
  bool operator==(const TranscriptTail&) const = default;
};
NIMBREL_JSON(TranscriptTail)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<TranscriptTail::Last> {
  using Last = TranscriptTail::Last;
  static constexpr std::pair<Last, std::string_view> cases[] = {
      {Last::none, "none"},
      {Last::userPrompt, "userPrompt"},
      {Last::toolResult, "toolResult"},
      {Last::assistantTool, "assistantTool"},
      {Last::assistantDone, "assistantDone"},
      {Last::rateLimited, "rateLimited"},
      {Last::apiError, "apiError"},
  };
};
}  // namespace nimbrel::json
