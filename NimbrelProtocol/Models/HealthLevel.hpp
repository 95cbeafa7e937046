#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// How healthy the Mac is. Cases are declared in order of severity, so the built-in
// comparisons order them: ok < warn < critical.
enum class HealthLevel { ok, warn, critical };

inline constexpr std::array<HealthLevel, 3> allHealthLevels{HealthLevel::ok, HealthLevel::warn,
                                                            HealthLevel::critical};

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<HealthLevel> {
  static constexpr std::pair<HealthLevel, std::string_view> cases[] = {
      {HealthLevel::ok, "ok"}, {HealthLevel::warn, "warn"}, {HealthLevel::critical, "critical"}};
};
}  // namespace nimbrel::json
