/*
 * Cuts a health reading's history down and holds the JSON definitions of the health records.
 */
#include "NimbrelProtocol/Api/SystemHealth.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

SystemHealth SystemHealth::latestOnly() const {
  SystemHealth copy = *this;
  // An empty history stays empty, since back() needs an element.
  if (!history.empty()) copy.history = {history.back()};
  return copy;
}

NIMBREL_JSON_DEFINE(HealthPoint)
NIMBREL_JSON_DEFINE(AppUsage)
NIMBREL_JSON_DEFINE(CleanTarget)
NIMBREL_JSON_DEFINE(AutoActSummary)
NIMBREL_JSON_DEFINE(SystemHealth)

}  // namespace nimbrel
