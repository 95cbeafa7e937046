#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// The one guarded double-to-integer conversion: the fraction is dropped toward zero; NaN,
// infinities and values outside int64 give nothing.
inline std::optional<std::int64_t> toInt64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double truncated = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

// A date's whole seconds since 1970 as an integer, or nothing when it does not fit.
inline std::optional<std::int64_t> wholeSeconds(Date date) {
  return toInt64(date.seconds);
}

// A date made from a double that came from outside: nothing unless finite.
inline std::optional<Date> finiteDate(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  return Date{seconds};
}

// A date made from a double that came from outside, when it lies between the distant past and
// the distant future (NaN and infinities do not): every such date can be shown and written.
inline std::optional<Date> dateInRange(double seconds) {
  if (!(seconds >= Date::distantPastSeconds && seconds <= Date::distantFutureSeconds)) {
    return std::nullopt;
  }
  return Date{seconds};
}

}  // namespace nimbrel
