#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// How a chat stopped on a usage limit is continued: typed into the desktop app, run
// headless through `claude`, or not at all.
enum class RetryMode { ui, cli, off };
inline constexpr std::array<RetryMode, 3> allRetryModes{RetryMode::ui, RetryMode::cli,
                                                        RetryMode::off};

// One chat in the retry queue: stopped on a usage limit, to be continued when it resets.
struct RetryItem {
  enum class Status { waiting, running, verifying, done, failed, resolved };

  std::string sessionId;
  std::optional<std::string> cliSessionId;
  std::string profileId;
  std::string title;
  std::string cwd;
  Date failedAt;
  std::optional<Date> resetsAt;
  Status status = Status::waiting;
  int attempts = 0;
  std::optional<Date> lastAttemptAt;
  std::optional<RetryMode> lastMode;
  std::optional<std::string> note;
  std::optional<bool> lastSendManual;

  // The session id, "@" and the whole seconds of `failedAt` (toward zero); "@invalid" in
  // place of the seconds when `failedAt` is not finite or does not fit 64 bits.
  std::string id() const;

  // Waiting, running or verifying.
  bool isActive() const;

  template <class V>
  void fields(V& v) {
    v("sessionId", sessionId);
    v("cliSessionId", cliSessionId);
    v("profileId", profileId);
    v("title", title);
    v("cwd", cwd);
    v("failedAt", failedAt);
    v("resetsAt", resetsAt);
    v("status", status);
    v("attempts", attempts);
    v("lastAttemptAt", lastAttemptAt);
    v("lastMode", lastMode);
    v("note", note);
    v("lastSendManual", lastSendManual);
  }
  bool operator==(const RetryItem&) const = default;
};
NIMBREL_JSON(RetryItem)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<RetryMode> {
  static constexpr std::pair<RetryMode, std::string_view> cases[] = {
      {RetryMode::ui, "ui"}, {RetryMode::cli, "cli"}, {RetryMode::off, "off"}};
};
template <>
struct EnumStrings<RetryItem::Status> {
  static constexpr std::pair<RetryItem::Status, std::string_view> cases[] = {
      {RetryItem::Status::waiting, "waiting"},     {RetryItem::Status::running, "running"},
      {RetryItem::Status::verifying, "verifying"}, {RetryItem::Status::done, "done"},
      {RetryItem::Status::failed, "failed"},       {RetryItem::Status::resolved, "resolved"}};
};
}  // namespace nimbrel::json
