#pragma once

#include <optional>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

// Lenient readers of the numbers, dates and usage windows that the usage endpoint and Claude
// Code's status-line cache hold. A missing value is passed as nullptr. They never fail: what
// they cannot read is absent.
namespace nimbrel::UsageJSON {

struct Window {
  double percent;
  std::optional<Date> resetsAt;
  bool operator==(const Window&) const = default;
};

// A JSON number, or a string that spells a decimal floating-point literal. Booleans, and
// values that are not finite, are no number.
std::optional<double> number(const json::Node* value);
// Seconds since 1970 (milliseconds above 1e12), as a number or a numeric string, or an
// RFC 3339 date-time with an optional fraction. Dates beyond years 1...4001 are absent.
std::optional<Date> date(const json::Node* value);
// A bare percent, or an object with a percent key and "resets_at" (else "resetsAt").
std::optional<Window> window(const json::Node* value);

// The member of an object under the key; nullptr when missing or when `object` is no object.
const json::Node* member(const json::Node& object, const char* key);

}  // namespace nimbrel::UsageJSON
