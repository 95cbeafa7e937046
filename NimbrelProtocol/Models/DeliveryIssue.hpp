#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// A remedy the phone may offer when an answer did not reach its prompt.
enum class DeliveryFallback { retry, takeOver, startInBackground, openOnMac, endInTerminal };

inline constexpr std::array<DeliveryFallback, 5> allDeliveryFallbacks{
    DeliveryFallback::retry, DeliveryFallback::takeOver, DeliveryFallback::startInBackground,
    DeliveryFallback::openOnMac, DeliveryFallback::endInTerminal};

// The button text, lower case.
std::string_view label(DeliveryFallback fallback);
std::string_view explanation(DeliveryFallback fallback);

// Why an answer from the phone did not reach its prompt. Wire strings are json::rawValue and
// json::fromRaw. A failure travels as its reason sentence, optionally followed by a detail, and
// is recognised again with issueFromReason().
enum class DeliveryIssue {
  macLocked,
  terminalNotFront,
  noAccessibility,
  keyIgnored,
  promptNotOnScreen,
  terminalClosed,
  desktopStillOpen,
  desktopUnreachable,
  newChatNoMessageBox,
  alreadyAnswered,
  notConfirmed,
  stopFailed,
  promptChanged,
  alwaysNeedsHook,
};

inline constexpr std::array<DeliveryIssue, 14> allDeliveryIssues{
    DeliveryIssue::macLocked,           DeliveryIssue::terminalNotFront,
    DeliveryIssue::noAccessibility,     DeliveryIssue::keyIgnored,
    DeliveryIssue::promptNotOnScreen,   DeliveryIssue::terminalClosed,
    DeliveryIssue::desktopStillOpen,    DeliveryIssue::desktopUnreachable,
    DeliveryIssue::newChatNoMessageBox, DeliveryIssue::alreadyAnswered,
    DeliveryIssue::notConfirmed,        DeliveryIssue::stopFailed,
    DeliveryIssue::promptChanged,       DeliveryIssue::alwaysNeedsHook};

std::string_view reason(DeliveryIssue issue);
std::string_view advice(DeliveryIssue issue);
// The reason and the advice; the reason alone when there is nothing to do.
std::string fullText(DeliveryIssue issue);
// The reason, then " · " and the detail when there is a non-empty detail.
std::string reason(DeliveryIssue issue, const std::optional<std::string>& detail);
// Only an answer given elsewhere needs nothing done.
bool isBenign(DeliveryIssue issue);
// What the phone may offer; a chat that does not run in a terminal has nothing to take over
// or end there.
std::vector<DeliveryFallback> fallbacks(DeliveryIssue issue, bool terminal);
// The issue whose reason sentence begins the text (the longest such sentence wins).
std::optional<DeliveryIssue> issueFromReason(const std::optional<std::string>& text);

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<DeliveryFallback> {
  static constexpr std::pair<DeliveryFallback, std::string_view> cases[] = {
      {DeliveryFallback::retry, "retry"},
      {DeliveryFallback::takeOver, "takeOver"},
      {DeliveryFallback::startInBackground, "startInBackground"},
      {DeliveryFallback::openOnMac, "openOnMac"},
      {DeliveryFallback::endInTerminal, "endInTerminal"},
  };
};
template <>
struct EnumStrings<DeliveryIssue> {
  static constexpr std::pair<DeliveryIssue, std::string_view> cases[] = {
      {DeliveryIssue::macLocked, "macLocked"},
      {DeliveryIssue::terminalNotFront, "terminalNotFront"},
      {DeliveryIssue::noAccessibility, "noAccessibility"},
      {DeliveryIssue::keyIgnored, "keyIgnored"},
      {DeliveryIssue::promptNotOnScreen, "promptNotOnScreen"},
      {DeliveryIssue::terminalClosed, "terminalClosed"},
      {DeliveryIssue::desktopStillOpen, "desktopStillOpen"},
      {DeliveryIssue::desktopUnreachable, "desktopUnreachable"},
      {DeliveryIssue::newChatNoMessageBox, "newChatNoMessageBox"},
      {DeliveryIssue::alreadyAnswered, "alreadyAnswered"},
      {DeliveryIssue::notConfirmed, "notConfirmed"},
      {DeliveryIssue::stopFailed, "stopFailed"},
      {DeliveryIssue::promptChanged, "promptChanged"},
      {DeliveryIssue::alwaysNeedsHook, "alwaysNeedsHook"},
  };
};
}  // namespace nimbrel::json
