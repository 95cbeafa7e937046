#include "NimbrelCore/PlanUsage/Format.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel::Fmt {

namespace {

// Whole units of a value already known to be small and not negative.
long long whole(double value) {
  return static_cast<long long>(value);
}

std::optional<std::tm> localCalendar(Date date) {
  auto seconds = toInt64(std::floor(date.seconds));
  if (!seconds) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(*seconds);
  std::tm parts{};
  if (!localtime_r(&t, &parts)) return std::nullopt;
  return parts;
}

std::string clock(const std::tm& parts) {
  int hour = parts.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02d}{}", hour, parts.tm_min, parts.tm_hour < 12 ? "am" : "pm");
}

std::string weekday(const std::tm& parts) {
  char name[32];
  const size_t length = std::strftime(name, sizeof name, "%a", &parts);
  return std::string(name, length);
}

}  // namespace

std::string duration(double seconds) {
  if (!(seconds >= 0)) return "0s";
  if (seconds < 60) return fmt::format("{}s", whole(seconds));
  if (seconds < 3600) return fmt::format("{}m", whole(seconds / 60));
  if (seconds < 86400) {
    const long long hours = whole(seconds / 3600);
    const long long minutes = whole(std::fmod(seconds, 3600) / 60);
    if (minutes == 0) return fmt::format("{}h", hours);
    return fmt::format("{}h{:02d}m", hours, minutes);
  }
  return fmt::format("{:.1f}d", seconds / 86400);
}

std::string tokens(double count) {
  if (count < 1000) {
    // Whole number toward zero; a count too large or not finite never reaches here as an
    // integer conversion.
    auto value = toInt64(count);
    return value ? fmt::format("{}", *value) : fmt::format("{:.0f}", count);
  }
  if (count < 1000000) return fmt::format("{}k", whole(count / 1000));
  return fmt::format("{:.1f}M", count / 1000000);
}

std::string percent(std::optional<double> value) {
  if (!value) return "\u2014";
  // Adding 0.0 turns a negative zero into zero.
  return fmt::format("{:.0f}%", std::round(*value) + 0.0);
}

std::string time(Date date, Date now) {
  auto dateParts = localCalendar(date);
  auto nowParts = localCalendar(now);
  if (!dateParts) return "\u2014";
  const bool sameDay = nowParts && dateParts->tm_year == nowParts->tm_year &&
                       dateParts->tm_yday == nowParts->tm_yday;
  if (date - now < 72000 && sameDay) return clock(*dateParts);
  return weekday(*dateParts) + " " + clock(*dateParts);
}

std::string forecast(const LimitForecast& fc, double pace, Date now) {
  if (!fc.percent && fc.error) return "no data: " + *fc.error;
  if (fc.percent && *fc.percent >= 100) {
    return fc.resetsAt ? "resets " + time(*fc.resetsAt, now) : "at cap";
  }
  if (fc.resetsFirst && fc.resetsAt) return "safe \u00b7 resets " + time(*fc.resetsAt, now);
  if (fc.hitsAt) return "~" + duration(*fc.hitsAt - now) + " to cap";
  if (pace > 0 && (!fc.ratePerHour || *fc.ratePerHour < 0.05)) return "learning pace\u2026";
  if (fc.resetsAt && fc.ratePerHour) return "idle \u00b7 resets " + time(*fc.resetsAt, now);
  return fc.percent ? "idle" : "no data yet";
}

std::string ago(std::optional<Date> date, Date now) {
  if (!date) return "never";
  return duration(now - *date) + " ago";
}

}  // namespace nimbrel::Fmt
