#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/Health/ProcessScan.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"

// Turns one process sample into the heaviest apps: a Claude desktop-app instance with what it
// started, an application bundle with its helpers, or a lone process.
namespace nimbrel::AppGrouper {

struct Lookups {
  std::function<std::optional<std::int32_t>(const std::string&)> appPid;
  std::function<std::optional<std::string>(const std::string&)> appName;
  std::map<std::int32_t, std::string> claudeNames;
  std::function<bool(const ProcSample&)> guardFn;
};

// The `limit` largest apps by memory plus up to `limit` more busy ones, largest first.
std::vector<AppUsage> group(const std::vector<ScannedProcess>& samples, const Lookups& lookups,
                            std::size_t limit);

// The outermost ".app" bundle holding `path`, if any.
std::optional<std::string> bundle(std::string_view path);

}  // namespace nimbrel::AppGrouper
