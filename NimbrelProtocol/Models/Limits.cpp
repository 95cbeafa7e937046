/*
 * Sorts outside limit names into the known kinds and provides the JSON conversion of the forecast
 * and usage sample.
 */
#include "NimbrelProtocol/Models/Limits.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

LimitKind limitKindFromApiValue(const std::optional<std::string>& apiValue) {
  if (!apiValue) return LimitKind::other;
  const std::string_view value = *apiValue;
  if (value == "five_hour") return LimitKind::fiveHour;
  // The prefix also takes longer names, such as "seven_day_opus".
  if (value.starts_with("seven_day")) return LimitKind::weekly;
  if (value.find("week") != std::string_view::npos) return LimitKind::weekly;
  return LimitKind::other;
}

NIMBREL_JSON_DEFINE(LimitForecast)
NIMBREL_JSON_DEFINE(UsageSample)

}  // namespace nimbrel
