#pragma once

#include <string>
#include <string_view>

#include "NimbrelCore/PlanUsage/UsageFetchError.hpp"
#include "NimbrelCore/PlanUsage/UsageReading.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/HttpTransport.hpp"

// The plan-usage endpoint that Claude Code itself calls: the request and its answer.
namespace nimbrel::UsageAPI {

// A constant: the host is never read from a file or the environment.
inline constexpr std::string_view url = "https://api.anthropic.com/api/oauth/usage";

// The GET request with the OAuth access token. The token goes into the Authorization header
// and nowhere else.
HttpRequest request(const std::string& token);

// Reads the body of a 200 answer into a reading stamped `at`; fails with badPayload.
UsageResult<UsageReading> parse(std::string_view body, Date at);

}  // namespace nimbrel::UsageAPI
