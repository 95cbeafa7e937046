#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

struct PendingPrompt;

// The category ids of push notifications, and the category of a waiting prompt.
namespace PushCategory {
inline constexpr std::string_view prompt = "PROMPT";
inline constexpr std::string_view promptAlways = "PROMPT_ALWAYS";
inline constexpr std::string_view promptShell = "PROMPT_SHELL";
inline constexpr std::string_view promptShellAlways = "PROMPT_SHELL_ALWAYS";
inline constexpr std::string_view plan = "PROMPT_PLAN";
inline constexpr std::string_view choice = "PROMPT_CHOICE";
inline constexpr std::string_view promptOpen = "PROMPT_OPEN";
inline constexpr std::string_view chat = "CHAT";
inline constexpr std::string_view account = "ACCOUNT";
inline constexpr std::string_view system = "SYSTEM";

inline constexpr std::array<std::string_view, 7> prompts = {
    prompt, promptAlways, promptShell, promptShellAlways, plan, choice, promptOpen};

std::string_view of(const PendingPrompt& pending);
}  // namespace PushCategory

// The kinds of events a phone can choose to be told about.
enum class NotifyEvent { prompt, finished, failed, account, system };
inline constexpr std::array<NotifyEvent, 5> allNotifyEvents = {
    NotifyEvent::prompt, NotifyEvent::finished, NotifyEvent::failed, NotifyEvent::account,
    NotifyEvent::system};

// Whether notification choices want an event: yes unless they map it to false.
bool wants(const std::map<std::string, bool>& choices, NotifyEvent event);

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<NotifyEvent> {
  static constexpr std::pair<NotifyEvent, std::string_view> cases[] = {
      {NotifyEvent::prompt, "prompt"}, {NotifyEvent::finished, "finished"},
      {NotifyEvent::failed, "failed"}, {NotifyEvent::account, "account"},
      {NotifyEvent::system, "system"},
  };
};
}  // namespace nimbrel::json
