#pragma once

#include <optional>
#include <string>
#include <string_view>

// Calendar days and times as a person reads them, in a named time zone and locale (ICU).
// Times are seconds since 1970 UTC. An unknown zone reads as UTC.
namespace nimbrel::local_time {

// The time alone in the locale's short style (for example "3:04 PM").
std::string shortTime(double seconds, std::string_view locale, std::string_view zone);
// Abbreviated month and day in the locale's own order (the skeleton "MMMd", e.g. "Jan 5").
std::string monthDay(double seconds, std::string_view locale, std::string_view zone);
// True when both times fall on the same calendar day in the zone.
bool sameDay(double a, double b, std::string_view zone);
// The moment one calendar day before `seconds` in the zone; nothing when it cannot be computed.
std::optional<double> dayBefore(double seconds, std::string_view zone);

}  // namespace nimbrel::local_time
