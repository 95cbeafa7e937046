#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/PlanUsage/UsageFetchError.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// One Claude Code login as read. `accessToken` is a secret: it goes into the usage request's
// Authorization header and is never logged, shown or written.
struct OAuthToken {
  std::string accessToken;
  std::optional<Date> expiresAt;  // absent: never counts as expired
  std::optional<std::vector<std::string>> scopes;

  // Expired, or expiring within the next 60 seconds.
  bool isExpired(Date at) const { return expiresAt && *expiresAt <= at + 60; }

  bool operator==(const OAuthToken&) const = default;
};

// Readers of Claude Code's stored login. Nothing here writes, moves or repairs it.
namespace ClaudeCredentials {

// The OAuth scope the usage endpoint needs.
inline constexpr std::string_view scope = "user:profile";
inline constexpr std::string_view fileName = ".credentials.json";

// A stored login: a JSON object, or the bytes of one written as hexadecimal digits.
UsageResult<OAuthToken> parse(std::string_view bytes);
// The bytes that at least 4, an even number of, hexadecimal digits spell.
std::optional<std::string> hex(std::string_view text);

// The login in the directory's ".credentials.json", where Claude Code keeps it on this system.
UsageResult<OAuthToken> readFile(const CLIConfigDir& dir);
// Claude Code keeps no keychain item on this system: always a one-sentence failure.
UsageResult<OAuthToken> readKeychain(const CLIConfigDir& dir);

}  // namespace ClaudeCredentials

}  // namespace nimbrel
