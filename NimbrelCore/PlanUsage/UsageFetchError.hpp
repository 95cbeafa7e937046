#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// Why a plan-usage reading or a Claude Code login is missing, with the line shown for it.
class UsageFetchError {
 public:
  enum class Kind {
    skipped,         // a source deliberately not read; text says why
    noLogin,         // no usable login in a source; text says where and what
    keychainDenied,  // code is the keychain's status
    tokenExpired,    // date is the expiry of the credentials file's token
    missingScope,    // text is the scope
    http,            // code is the status, message the server's message
    rateLimited,     // date is when the next try is due
    network,         // text says what failed
    badPayload,      // text says what was unreadable
    stale,           // date is when the status-line cache was written
    loginExpired,    // date is the expiry of a token read on the user's request
    sealedLogin,
    noFile,
    usageOff,
    needsLogin,
  };

  static UsageFetchError skipped(std::string why) { return {Kind::skipped, std::move(why)}; }
  static UsageFetchError noLogin(std::string what) { return {Kind::noLogin, std::move(what)}; }
  static UsageFetchError keychainDenied(std::int32_t status);
  static UsageFetchError tokenExpired(Date expiry) { return {Kind::tokenExpired, expiry}; }
  static UsageFetchError missingScope(std::string scope) {
    return {Kind::missingScope, std::move(scope)};
  }
  static UsageFetchError http(std::int64_t status, std::optional<std::string> message);
  static UsageFetchError rateLimited(Date retryAt) { return {Kind::rateLimited, retryAt}; }
  static UsageFetchError network(std::string what) { return {Kind::network, std::move(what)}; }
  static UsageFetchError badPayload(std::string what) {
    return {Kind::badPayload, std::move(what)};
  }
  static UsageFetchError stale(Date written) { return {Kind::stale, written}; }
  static UsageFetchError loginExpired(Date expiry) { return {Kind::loginExpired, expiry}; }
  static UsageFetchError sealedLogin() { return UsageFetchError(Kind::sealedLogin); }
  static UsageFetchError noFile() { return UsageFetchError(Kind::noFile); }
  static UsageFetchError usageOff() { return UsageFetchError(Kind::usageOff); }
  static UsageFetchError needsLogin() { return UsageFetchError(Kind::needsLogin); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int64_t code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  Date date() const { return date_; }
  bool isHttpRejection() const { return kind_ == Kind::http && (code_ == 401 || code_ == 403); }

  // The line shown to the person; ages are measured against `now`.
  std::string description(Date now) const;
  // The same against the system clock.
  std::string description() const;

  // The short age of the interval between two instants, in either order: 89s, 1m, 35h, 1d.
  static std::string ago(Date a, Date b);

  bool operator==(const UsageFetchError&) const = default;

 private:
  explicit UsageFetchError(Kind kind) : kind_(kind) {}
  UsageFetchError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  UsageFetchError(Kind kind, Date date) : kind_(kind), date_(date) {}

  Kind kind_;
  std::string text_;
  std::int64_t code_ = 0;
  std::optional<std::string> message_;
  Date date_;
};

// A value, or the UsageFetchError that says why there is none.
template <class T>
class [[nodiscard]] UsageResult {
 public:
  UsageResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  UsageResult(UsageFetchError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const T* operator->() const { return &value(); }
  const UsageFetchError& error() const { return std::get<1>(state_); }

  bool operator==(const UsageResult&) const = default;

 private:
  std::variant<T, UsageFetchError> state_;
};

}  // namespace nimbrel
