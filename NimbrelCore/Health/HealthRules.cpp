/*
 * Grades swap, disk, load, memory pressure and temperature separately, then merges them into one
 * level with its reasons. Each figure becomes a candidate with a level and a text. The ok ones are
 * dropped, the rest are sorted worst first, and the front one sets the overall level.
 */
#include "NimbrelCore/Health/HealthRules.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nimbrel::HealthRules {

namespace {

constexpr double kGB = 1e9;

struct Candidate {
  HealthLevel level;
  std::string text;
};

// Both limits are exclusive: a swap ratio of exactly 0.9 is still warn.
HealthLevel above(double value, double warnAbove, double criticalAbove) {
  if (value > criticalAbove) return HealthLevel::critical;
  if (value > warnAbove) return HealthLevel::warn;
  return HealthLevel::ok;
}

HealthLevel thermalLevel(ThermalState state) {
  switch (state) {
    case ThermalState::critical:
      return HealthLevel::critical;
    case ThermalState::serious:
      return HealthLevel::warn;
    default:
      return HealthLevel::ok;
  }
}

}  // namespace

std::string_view thermalName(ThermalState state) {
  switch (state) {
    case ThermalState::nominal:
      return "nominal";
    case ThermalState::fair:
      return "fair";
    case ThermalState::serious:
      return "serious";
    case ThermalState::critical:
      return "critical";
    default:
      return "unknown";
  }
}

HealthGrade evaluate(const HealthInputs& inputs, const SystemConfig& settings) {
  std::vector<Candidate> candidates;
  // Swap below 1 GB in total is not graded, which also keeps a zero total out of the division.
  if (inputs.swapTotal >= 1'000'000'000) {
    double ratio = static_cast<double>(inputs.swapUsed) / static_cast<double>(inputs.swapTotal);
    candidates.push_back(
        {above(ratio, 0.75, 0.9),
         fmt::format("swap {:.1f}/{:.0f} GB", inputs.swapUsed / kGB, inputs.swapTotal / kGB)});
  }
  double free = inputs.diskFree / kGB;
  HealthLevel disk = free < settings.diskCriticalGB ? HealthLevel::critical
                     : free < settings.diskWarnGB   ? HealthLevel::warn
                                                    : HealthLevel::ok;
  candidates.push_back({disk, fmt::format("disk {:.0f} GB free", free)});
  // Load is judged per core: 20 on 8 cores is 2.5, a warn. Zero or one core divides by 1.
  double divisor = inputs.cores >= 2 ? static_cast<double>(inputs.cores) : 1.0;
  candidates.push_back({above(inputs.load5 / divisor, 2, 4),
                        fmt::format("load {:.0f} on {} cores", inputs.load5, inputs.cores)});
  candidates.push_back(
      {inputs.pressure, "memory pressure " + std::string(json::rawValue(inputs.pressure))});
  candidates.push_back(
      {thermalLevel(inputs.thermal), "thermal " + std::string(thermalName(inputs.thermal))});

  std::erase_if(candidates, [](const Candidate& c) { return c.level == HealthLevel::ok; });
  // Stable, so reasons of equal level keep the order in which they were pushed: swap, disk, load,
  // pressure, thermal.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.level > b.level; });
  HealthGrade grade;
  if (!candidates.empty()) grade.level = candidates.front().level;
  for (auto& candidate : candidates) grade.reasons.push_back(std::move(candidate.text));
  return grade;
}

}  // namespace nimbrel::HealthRules
