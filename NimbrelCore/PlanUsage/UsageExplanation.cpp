#include "NimbrelCore/PlanUsage/Format.hpp"
#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"

namespace nimbrel {

namespace {

constexpr const char* kElsewhere =
    "Until then the numbers come from the status line cache, the desktop app and transcripts.";

}  // namespace

std::string LiveUsageStore::Status::explain(UsageAccess access, Date now) const {
  using Kind = UsageFetchError::Kind;
  if (access == UsageAccess::off) {
    return "Off. Nimbrel never reads Claude Code's login for this account; the numbers come "
           "from the status line cache, the desktop app and transcripts.";
  }
  if (token) {
    std::string text = "Live from the usage API with ";
    if (tokenFromKeychain) {
      text += "Claude Code's login, read from the Keychain on your click";
      if (readFromKeychainAt) text += " at " + Fmt::time(*readFromKeychainAt, now);
    } else {
      text += "Claude Code's .credentials.json (no Keychain)";
    }
    if (keychainTokenExpires) {
      text += "; it works until " + Fmt::time(*keychainTokenExpires, now) +
              ", then Nimbrel stops and waits for your next click";
    }
    text += ".";
    if (error) text += " Last try: " + error->description(now) + ".";
    return text;
  }
  if (!error || error->kind() == Kind::usageOff || error->kind() == Kind::needsLogin) {
    return std::string(
               "On request. Press r in `nimbrel watch`: Nimbrel reads Claude Code's "
               ".credentials.json, then the usage API gives exact percentages until that token "
               "expires (a few hours). ") +
           kElsewhere;
  }
  if (error->kind() == Kind::keychainDenied) {
    return std::string(
               "You chose Deny, so Nimbrel won't ask again until you press r in `nimbrel "
               "watch`. ") +
           kElsewhere;
  }
  if (error->isHttpRejection()) {
    return "The usage API rejected Claude Code's token (HTTP " + std::to_string(error->code()) +
           "). Press r in `nimbrel watch` to read a fresh one. " + kElsewhere;
  }
  if (error->kind() == Kind::loginExpired) {
    return "The token read on your click expired at " + Fmt::time(error->date(), now) +
           ". Press r in `nimbrel watch` to read it again. " + kElsewhere;
  }
  return "Usage API: " + error->description(now) + ". " + kElsewhere;
}

bool LiveUsageStore::Status::wantsClick(UsageAccess access) const {
  using Kind = UsageFetchError::Kind;
  if (access != UsageAccess::onRequest || token) return false;
  if (!error) return !reading;
  switch (error->kind()) {
    case Kind::keychainDenied:
    case Kind::tokenExpired:
    case Kind::loginExpired:
    case Kind::needsLogin:
      return true;
    default:
      return error->isHttpRejection();
  }
}

}  // namespace nimbrel
