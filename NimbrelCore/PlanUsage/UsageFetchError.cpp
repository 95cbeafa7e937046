#include "NimbrelCore/PlanUsage/UsageFetchError.hpp"

#include <fmt/format.h>

#include <cmath>

#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

namespace {

// Where the person switches reading Claude Code's login on or off on this system.
constexpr const char* kAccessSetting = "usageAccess in config.json";

std::string count(double value) {
  if (auto whole = toInt64(value)) return fmt::format("{}", *whole);
  return fmt::format("{:.0f}", std::trunc(value));
}

}  // namespace

UsageFetchError UsageFetchError::keychainDenied(std::int32_t status) {
  UsageFetchError error(Kind::keychainDenied);
  error.code_ = status;
  return error;
}

UsageFetchError UsageFetchError::http(std::int64_t status, std::optional<std::string> message) {
  UsageFetchError error(Kind::http);
  error.code_ = status;
  error.message_ = std::move(message);
  return error;
}

std::string UsageFetchError::ago(Date a, Date b) {
  double x = std::fabs(a - b);
  if (std::isnan(x)) x = 0;
  if (x < 90) return count(x) + "s";
  if (x < 5400) return count(x / 60) + "m";
  if (x < 129600) return count(x / 3600) + "h";
  return count(x / 86400) + "d";
}

std::string UsageFetchError::description() const {
  return description(Date{systemClock()->now()});
}

std::string UsageFetchError::description(Date now) const {
  switch (kind_) {
    case Kind::skipped:
    case Kind::noLogin:
      return text_;
    case Kind::keychainDenied:
      return fmt::format(
          "Keychain access to Claude Code's login was denied ({}); Nimbrel won't ask again "
          "until you press r in `nimbrel watch` ({})",
          code_, kAccessSetting);
    case Kind::tokenExpired:
      return "Claude Code's token expired " + ago(date_, now) +
             " ago (renews next time `claude` runs in this dir)";
    case Kind::missingScope:
      return "the token lacks the " + text_ + " scope";
    case Kind::http: {
      std::string line =
          fmt::format("HTTP {} {}", code_, isHttpRejection() ? "token rejected" : "error");
      if (message_) line += ": " + *message_;
      return line;
    }
    case Kind::rateLimited:
      return "rate-limited, retrying in " + ago(now, date_);
    case Kind::network:
      return "network: " + text_;
    case Kind::badPayload:
      return "unreadable answer: " + text_;
    case Kind::stale:
      return "last written " + ago(date_, now) + " ago";
    case Kind::loginExpired:
      return fmt::format(
          "the Claude Code token read on your click expired {} ago; press r in `nimbrel "
          "watch` ({}) to read it again",
          ago(date_, now), kAccessSetting);
    case Kind::sealedLogin:
      return "Claude Code keeps this login sealed in its encrypted keychain overflow";
    case Kind::noFile:
      return "none written";
    case Kind::usageOff:
      // The remedy first: a forecast line cut to the terminal's width still shows it.
      return fmt::format("off (turn on {} to read Claude Code's login)", kAccessSetting);
    case Kind::needsLogin:
      return "on request: no usable login in Claude Code's .credentials.json yet (sign in "
             "with `claude` in this dir)";
  }
  return text_;
}

}  // namespace nimbrel
