#pragma once

#include <optional>
#include <vector>

#include "NimbrelCore/PlanUsage/ClaudeCredentials.hpp"
#include "NimbrelCore/Base/UsageAccess.hpp"
#include "NimbrelProtocol/Date.hpp"

// Which of Claude Code's login sources one usage fetch tries, and in which order.
namespace nimbrel::UsageLoginPolicy {

enum class Trigger { poll, userAction };
enum class Step { off, useHeld, readFile, readKeychain };

// Claude Code keeps no keychain item on this system, so no step reads one; its login is the
// credentials file.
inline constexpr bool claudeCodeKeychainExists = false;

// Off stops; a held token more than 60 s from expiry is used; otherwise the credentials file
// is read (and, where a keychain exists, on the person's request outside a side-by-side
// instance, the keychain after it).
std::vector<Step> steps(UsageAccess access, Trigger trigger, const std::optional<OAuthToken>& held,
                        Date now, bool sideBySide);

}  // namespace nimbrel::UsageLoginPolicy
