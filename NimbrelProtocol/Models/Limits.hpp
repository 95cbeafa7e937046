#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// The forecast of one usage window (5-hour or weekly) of one account. Percentages are of the
// window's cap (0...100); a pace is in percentage points per hour.
struct LimitForecast {
  std::optional<double> percent;
  std::optional<double> samplePercent;
  std::optional<Date> sampleAt;
  std::optional<double> ratePerHour;
  std::optional<Date> hitsAt;
  std::optional<Date> resetsAt;
  bool resetsFirst = false;
  std::optional<std::string> source;
  std::optional<std::string> error;

  template <class V>
  void fields(V& v) {
    v("percent", percent);
    v("samplePercent", samplePercent);
    v("sampleAt", sampleAt);
    v("ratePerHour", ratePerHour);
    v("hitsAt", hitsAt);
    v("resetsAt", resetsAt);
    v("resetsFirst", resetsFirst);
    v("source", source);
    v("error", error);
  }
  bool operator==(const LimitForecast&) const = default;
};
NIMBREL_JSON(LimitForecast)

// A usage limit: of a usage-limit stop, of the limit that stops an account, of a forecast window.
enum class LimitKind { fiveHour, weekly, other };

// Maps a limit's name as outside data gives it; never fails.
LimitKind limitKindFromApiValue(const std::optional<std::string>& apiValue);

// One reading of an organisation's plan usage.
struct UsageSample {
  Date t;
  std::string org;  // the organisation's uuid; empty when the source names none
  double fiveHour = 0;
  double weekly = 0;

  template <class V>
  void fields(V& v) {
    v("t", t);
    v("org", org);
    v("fiveHour", fiveHour);
    v("weekly", weekly);
  }
  bool operator==(const UsageSample&) const = default;
};
NIMBREL_JSON(UsageSample)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<LimitKind> {
  static constexpr std::pair<LimitKind, std::string_view> cases[] = {
      {LimitKind::fiveHour, "five_hour"},
      {LimitKind::weekly, "seven_day"},
      {LimitKind::other, "other"},
  };
};
}  // namespace nimbrel::json
