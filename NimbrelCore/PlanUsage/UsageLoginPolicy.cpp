#include "NimbrelCore/PlanUsage/UsageLoginPolicy.hpp"

namespace nimbrel::UsageLoginPolicy {

std::vector<Step> steps(UsageAccess access, Trigger trigger, const std::optional<OAuthToken>& held,
                        Date now, bool sideBySide) {
  if (access == UsageAccess::off) return {Step::off};
  if (held && !held->isExpired(now)) return {Step::useHeld};
  if (trigger == Trigger::userAction && !sideBySide && claudeCodeKeychainExists) {
    return {Step::readFile, Step::readKeychain};
  }
  return {Step::readFile};
}

}  // namespace nimbrel::UsageLoginPolicy
