#pragma once

#include <optional>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/HealthLevel.hpp"

namespace nimbrel {

// Debounces a stream of levels into alerts and at most one automatic action per critical
// episode. A plain value: its owner feeds it from one queue, in time order.
struct HealthAlerter {
  static constexpr double hold = 60;     // a level must last this long to be confirmed
  static constexpr double rearm = 1800;  // below the last alert this long, it may repeat

  struct Outcome {
    std::optional<HealthLevel> alert;
    bool autoAct = false;
  };

  HealthLevel confirmed = HealthLevel::ok;
  HealthLevel candidate = HealthLevel::ok;
  Date candidateSince = Date::distantPast();
  Date confirmedSince = Date::distantPast();
  HealthLevel lastAlerted = HealthLevel::ok;
  std::optional<Date> belowSince;
  bool autoFired = false;

  Outcome feed(HealthLevel level, Date now, bool autoEnabled, double autoAfter);
};

}  // namespace nimbrel
