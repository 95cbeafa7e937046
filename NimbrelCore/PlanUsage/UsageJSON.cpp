#include "NimbrelCore/PlanUsage/UsageJSON.hpp"

#include "NimbrelProtocol/Numeric.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::UsageJSON {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits with an optional sign, point and exponent, and nothing else.
bool spellsDecimal(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == text.size();
}

std::optional<double> numberInText(std::string_view text) {
  if (!spellsDecimal(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<Date> fromSeconds(double seconds) {
  if (seconds > 1e12) seconds /= 1000;
  return dateInRange(seconds);
}

bool readDigits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!isDigit(text[i])) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM" / "-HH:MM".
std::optional<double> internetDateTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (text.size() < 20) return std::nullopt;
  if (!readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
      text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' ||
      !readDigits(text, 11, 2, hour) || text[13] != ':' || !readDigits(text, 14, 2, minute) ||
      text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1]) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  int offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zoneHours, zoneMinutes;
    if (!readDigits(zone, 1, 2, zoneHours) || !readDigits(zone, 4, 2, zoneMinutes)) {
      return std::nullopt;
    }
    if (zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
    offset = (zoneHours * 3600 + zoneMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset);
}

std::optional<Date> dateInText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (auto seconds = numberInText(text)) return fromSeconds(*seconds);
  std::string rest = text;
  double fraction = 0;
  if (const size_t point = rest.find('.'); point != std::string::npos) {
    size_t end = point + 1;
    while (end < rest.size() && isDigit(rest[end])) ++end;
    fraction = numberInText("0." + rest.substr(point + 1, end - point - 1)).value_or(0);
    rest.erase(point, end - point);
  }
  auto seconds = internetDateTime(rest);
  if (!seconds) return std::nullopt;
  return fromSeconds(*seconds + fraction);
}

}  // namespace

const json::Node* member(const json::Node& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const json::Node* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) {
    const double number = value->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
  }
  if (value->is_string()) return numberInText(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<Date> date(const json::Node* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return dateInText(value->get_ref<const std::string&>());
  if (auto seconds = number(value)) return fromSeconds(*seconds);
  return std::nullopt;
}

std::optional<Window> window(const json::Node* value) {
  if (!value) return std::nullopt;
  if (auto percent = number(value)) return Window{*percent, std::nullopt};
  if (!value->is_object()) return std::nullopt;
  std::optional<double> percent;
  for (const char* key :
       {"utilization", "used_percentage", "used_percent", "percent", "percentage"}) {
    if ((percent = number(member(*value, key)))) break;
  }
  if (!percent) return std::nullopt;
  const json::Node* reset = member(*value, "resets_at");
  if (!reset) reset = member(*value, "resetsAt");
  return Window{*percent, date(reset)};
}

}  // namespace nimbrel::UsageJSON
