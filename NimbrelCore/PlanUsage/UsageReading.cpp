#include "NimbrelCore/PlanUsage/UsageReading.hpp"

namespace nimbrel {

UsageSample UsageReading::sample(const std::string& org) const {
  return UsageSample{at, org, fiveHour.value_or(0), weekly.value_or(0)};
}

std::optional<Date> UsageReading::resetsAt(LimitKind kind) const {
  return kind == LimitKind::weekly ? weeklyResetsAt : fiveHourResetsAt;
}

}  // namespace nimbrel
