#pragma once

#include <string>
#include <utility>
#include <variant>

namespace nimbrel {

// Why an action on the desktop app or a headless `claude` run failed.
struct RetryError {
  // One sentence for the person, shown or logged unchanged.
  std::string message;
  // The same request cannot succeed as it stands (a missing id, token or executable; a draft).
  bool permanent = false;
  // It waits on something only the user can do (a grant, another automation); it may succeed
  // later without any change to the chat.
  bool blocked = false;

  bool operator==(const RetryError&) const = default;
};

// What a send gives: a short success text or a `RetryError`, never both.
class RetryResult {
 public:
  static RetryResult success(std::string text) { return RetryResult(std::move(text)); }
  RetryResult(RetryError error) : value_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<std::string>(value_); }
  explicit operator bool() const { return ok(); }
  const std::string& text() const { return std::get<std::string>(value_); }
  const RetryError& error() const { return std::get<RetryError>(value_); }

  bool operator==(const RetryResult&) const = default;

 private:
  explicit RetryResult(std::string text) : value_(std::move(text)) {}
  std::variant<std::string, RetryError> value_;
};

}  // namespace nimbrel
