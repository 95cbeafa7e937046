#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"
#include "NimbrelProtocol/Models/TranscriptTail.hpp"

namespace nimbrel {

// The last Claude Code lifecycle hook of one session, as the host received it.
struct HookSignal {
  enum class Kind {
    userPromptSubmit,
    stop,
    stopFailure,
    subagentStop,
    notification,
    sessionStart,
    sessionEnd,
    other
  };
  static constexpr std::array<Kind, 8> allCases = {
      Kind::userPromptSubmit, Kind::stop,         Kind::stopFailure, Kind::subagentStop,
      Kind::notification,     Kind::sessionStart, Kind::sessionEnd,  Kind::other};
  // The events activity hooks are installed for.
  static constexpr std::array<Kind, 7> installed = {
      Kind::userPromptSubmit, Kind::stop,         Kind::stopFailure, Kind::subagentStop,
      Kind::notification,     Kind::sessionStart, Kind::sessionEnd};
  static constexpr bool endsTurn(Kind kind) {
    return kind == Kind::stop || kind == Kind::stopFailure || kind == Kind::sessionEnd;
  }
  // The case named exactly by a hook event name, or nothing.
  static std::optional<Kind> kindFromRaw(std::string_view name);

  Kind kind = Kind::other;
  std::string sessionId;
  std::optional<std::string> transcriptPath;
  Date at;

  // From the JSON a hook command reads on standard input; nothing when it is no object or has no
  // "session_id" text.
  static std::optional<HookSignal> fromHookInput(std::string_view bytes, Date at);

  // The activity read from a chat's files, corrected by the chat's last hook signal.
  static SessionStatus::Activity activity(SessionStatus::Activity read,
                                          const std::optional<HookSignal>& hook,
                                          const TranscriptTail& tail, Date now);

  template <class V>
  void fields(V& v) {
    v("kind", kind);
    v("sessionId", sessionId);
    v("transcriptPath", transcriptPath);
    v("at", at);
  }
  bool operator==(const HookSignal&) const = default;
};
NIMBREL_JSON(HookSignal)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<HookSignal::Kind> {
  using Kind = HookSignal::Kind;
  static constexpr std::pair<Kind, std::string_view> cases[] = {
      {Kind::userPromptSubmit, "UserPromptSubmit"},
      {Kind::stop, "Stop"},
      {Kind::stopFailure, "StopFailure"},
      {Kind::subagentStop, "SubagentStop"},
      {Kind::notification, "Notification"},
      {Kind::sessionStart, "SessionStart"},
      {Kind::sessionEnd, "SessionEnd"},
      {Kind::other, "other"},
  };
  static constexpr Kind unknown = Kind::other;
};
}  // namespace nimbrel::json
