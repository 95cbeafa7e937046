#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"

namespace nimbrel {

// One reading of an account's 5-hour and weekly windows, from the usage endpoint or from
// Claude Code's status-line cache. Percents are kept as the source gave them.
struct UsageReading {
  enum class Source { api, statusline };

  Date at;
  std::optional<double> fiveHour;
  std::optional<Date> fiveHourResetsAt;
  std::optional<double> weekly;
  std::optional<Date> weeklyResetsAt;
  Source source = Source::api;

  UsageSample sample(const std::string& org) const;
  std::optional<Date> resetsAt(LimitKind kind) const;

  bool operator==(const UsageReading&) const = default;
};

}  // namespace nimbrel

namespace nimbrel::json {
// The raw values are also the labels shown for where an account's numbers come from.
template <>
struct EnumStrings<UsageReading::Source> {
  static constexpr std::pair<UsageReading::Source, std::string_view> cases[] = {
      {UsageReading::Source::api, "usage API"},
      {UsageReading::Source::statusline, "statusline cache"},
  };
};
}  // namespace nimbrel::json
