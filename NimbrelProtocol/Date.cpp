/*
 * Converts between seconds since 1970 and ISO 8601 text with plain calendar arithmetic. Both
 * directions go through a day count: formatting splits the seconds into days and a rest and turns
 * the days into a civil date, while parsing checks the fields, gets the days from daysFromCivil
 * and adds the time back. civilFromDays undoes daysFromCivil, and parsing also relies on that to
 * refuse days a month does not have. Failures come back as an empty optional.
 */
#include "NimbrelProtocol/Date.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace nimbrel {
namespace {

// Back from days since 1970-01-01 to a proleptic Gregorian civil date.
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts years from 1 March, so that a leap day comes last. Day 0 becomes 719468: era 4, day
// 135080 of it, year 369 of it, day 306 of that year, hence 1 January 1970.
constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down: -1 belongs
  // to era -1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  // January and February close the March-based year, so they belong to the next civil year.
  return {y + (m <= 2), m, d};
}

constexpr double earliestFormattable = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double latestFormattable = 253402300800.0;    // 10000-01-01T00:00:00Z

// Needs exactly `count` digits; pos moves only on success.
bool readDigits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::string> formatIso8601(Date date) {
  // The distant past lies two days before year 1 in this calendar's reckoning of the
  // platform it comes from; it is shown as the first moment of year 1.
  double seconds = date.seconds;
  if (!std::isfinite(seconds)) return std::nullopt;
  if (seconds >= Date::distantPastSeconds && seconds < earliestFormattable) {
    seconds = earliestFormattable;
  }
  // Checked before the cast below, which keeps the integer conversion in range and the year at
  // four digits.
  if (seconds < earliestFormattable || seconds >= latestFormattable) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::floor(seconds));
  std::int64_t days = whole / 86400;
  std::int64_t rest = whole % 86400;
  // One second before 1970 gives day 0 and rest -1, which becomes day -1 and rest 86399, or
  // 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const Civil civil = civilFromDays(days);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(civil.year), civil.month, civil.day,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return std::string(buffer);
}

std::optional<Date> parseIso8601(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and carries into the next minute in the sum below.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // 2023-02-29 comes back as 1 March, so the mismatch refuses it.
  const Civil roundTrip = civilFromDays(daysFromCivil(year, month, day));
  if (roundTrip.month != static_cast<unsigned>(month) ||
      roundTrip.day != static_cast<unsigned>(day)) {
    return std::nullopt;
  }
  double fraction = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    double scale = 0.1;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  int offsetSeconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offsetHours, offsetMinutes;
    if (!readDigits(text, pos, 2, offsetHours)) return std::nullopt;
    // The result is ignored because the colon is optional.
    expect(text, pos, ':');
    if (!readDigits(text, pos, 2, offsetMinutes)) return std::nullopt;
    if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
    offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time is ahead of UTC by a positive offset, so it is subtracted: 12:00+02:00 is 10:00Z.
  const double seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) +
                         fraction - offsetSeconds;
  return Date{seconds};
}

}  // namespace nimbrel
