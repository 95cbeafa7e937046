#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelProtocol/Models/HealthLevel.hpp"

namespace nimbrel {

// The platform's thermal state; any value outside the four named ones counts as unknown.
enum class ThermalState : int { nominal = 0, fair = 1, serious = 2, critical = 3, unknown = -1 };

// The raw figures of one sample that the rules grade.
struct HealthInputs {
  HealthLevel pressure = HealthLevel::ok;
  std::int64_t swapUsed = 0;
  std::int64_t swapTotal = 0;
  std::int64_t diskFree = 0;
  double load5 = 0;
  std::int64_t cores = 0;
  ThermalState thermal = ThermalState::unknown;
};

struct HealthGrade {
  HealthLevel level = HealthLevel::ok;
  std::vector<std::string> reasons;

  bool operator==(const HealthGrade&) const = default;
};

namespace HealthRules {

// The worst level among the figures, with one reason per figure that is not ok, critical
// reasons first.
HealthGrade evaluate(const HealthInputs& inputs, const SystemConfig& settings);

std::string_view thermalName(ThermalState state);

}  // namespace HealthRules

}  // namespace nimbrel
