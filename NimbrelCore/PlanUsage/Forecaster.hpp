#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"
#include "NimbrelProtocol/Models/TranscriptTail.hpp"

// Turns an account's usage samples and token counts into the forecast of one limit window:
// how full it is now, how fast it fills, when it hits the cap and when it resets.
namespace nimbrel::Forecaster {

// Weighted tokens the account used from the first instant to the second.
using TokenCounter = std::function<double(Date from, Date to)>;

struct Window {
  double length;         // seconds; also the gap between samples that starts a new window
  double slopeLookback;  // seconds of samples that count for the observed rise
  double paceLookback;   // seconds of token use that give the pace
  double (*value)(const UsageSample&);
  LimitKind kind;

  static const Window fiveHour;
  static const Window weekly;
};

// The samples of the newest sample's organisation, in list order.
std::vector<UsageSample> currentOrgSamples(const std::vector<UsageSample>& samples);
// The index of the first sample of the current window.
std::size_t windowStartIndex(const std::vector<UsageSample>& samples, const Window& window);
// When use in the current window began.
std::optional<Date> windowStart(const std::vector<UsageSample>& samples, const Window& window);
// Percent points one weighted token costs in this window, from recent rises of the samples.
std::optional<double> percentPerToken(const std::vector<UsageSample>& samples, const Window& window,
                                      const TokenCounter& tokens, Date now);

// `samples` must be in ascending time order. Leaves `source` and `error` empty.
LimitForecast forecast(const std::vector<UsageSample>& samples, const Window& window,
                       const std::vector<RateLimitHit>& rateLimits, std::optional<Date> knownReset,
                       const TokenCounter& tokens, Date now);

}  // namespace nimbrel::Forecaster
