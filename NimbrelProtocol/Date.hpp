#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// A moment as seconds since 1970-01-01 00:00:00 UTC. Unlike system_clock it holds the
// distant past (year 1), which stands for "no time" where a record needs one.
struct Date {
  double seconds = 0;

  static constexpr double distantPastSeconds = -62135769600.0;
  static constexpr double distantFutureSeconds = 64092211200.0;
  static constexpr Date distantPast() { return Date{distantPastSeconds}; }
  static constexpr Date distantFuture() { return Date{distantFutureSeconds}; }

  constexpr Date operator+(double interval) const { return Date{seconds + interval}; }
  constexpr Date operator-(double interval) const { return Date{seconds - interval}; }
  constexpr double operator-(Date other) const { return seconds - other.seconds; }
  constexpr double timeIntervalSince(Date other) const { return seconds - other.seconds; }

  constexpr auto operator<=>(const Date&) const = default;
  constexpr bool operator==(const Date&) const = default;
};

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar; month 1...12.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (the fraction is dropped toward the past).
// Nothing for a non-finite date or one outside years 1...9999.
std::optional<std::string> formatIso8601(Date date);

// Reads "YYYY-MM-DDTHH:MM:SS" with optional fraction and a zone of "Z" or "+HH:MM" / "+HHMM".
std::optional<Date> parseIso8601(std::string_view text);

}  // namespace nimbrel
