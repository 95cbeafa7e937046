#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NimbrelProtocol/Api/SystemHealth.hpp"

// The texts of a health alert for the host's notification.
namespace nimbrel::SystemText {

// Decimal gigabytes with one decimal: "12.3 GB".
std::string gb(std::int64_t bytes);
std::string title(HealthLevel level, const std::vector<std::string>& reasons);
std::string body(const std::vector<std::string>& reasons, const std::vector<AppUsage>& apps);

}  // namespace nimbrel::SystemText
