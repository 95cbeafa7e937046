#include "NimbrelCore/PlanUsage/Forecaster.hpp"

#include <algorithm>
#include <cmath>

namespace nimbrel::Forecaster {

namespace {

double fiveHourValue(const UsageSample& sample) {
  return sample.fiveHour;
}
double weeklyValue(const UsageSample& sample) {
  return sample.weekly;
}

constexpr double kWindowResetDrop = 5;
constexpr double kCalibrationAge = 604800;
constexpr double kCalibrationGap = 7200;
constexpr int kMinimumCalibrationPairs = 2;
constexpr double kMinimumSlopeSpan = 600;
constexpr double kPaceWeight = 0.6;
constexpr double kSlopeWeight = 0.4;
constexpr double kMinimumRate = 0.05;
constexpr double kCap = 100;

double clampPercent(double value) {
  if (!(value > 0)) return 0;  // NaN too
  return std::min(value, kCap);
}

}  // namespace

const Window Window::fiveHour{18000, 3600, 3600, &fiveHourValue, LimitKind::fiveHour};
const Window Window::weekly{604800, 43200, 21600, &weeklyValue, LimitKind::weekly};

std::vector<UsageSample> currentOrgSamples(const std::vector<UsageSample>& samples) {
  if (samples.empty()) return {};
  const std::string& org = samples.back().org;
  std::vector<UsageSample> result;
  for (const auto& sample : samples) {
    if (sample.org == org) result.push_back(sample);
  }
  return result;
}

std::size_t windowStartIndex(const std::vector<UsageSample>& samples, const Window& window) {
  if (samples.size() < 2) return 0;
  for (std::size_t i = samples.size() - 1; i >= 1; --i) {
    const UsageSample& prev = samples[i - 1];
    const UsageSample& cur = samples[i];
    if (window.value(prev) > window.value(cur) + kWindowResetDrop) return i;
    if (cur.t - prev.t >= window.length) return i;
  }
  return 0;
}

std::optional<Date> windowStart(const std::vector<UsageSample>& samples, const Window& window) {
  const std::size_t start = windowStartIndex(samples, window);
  for (std::size_t i = start; i < samples.size(); ++i) {
    if (!(window.value(samples[i]) > 0)) continue;
    if (i == start) return samples[i].t;
    const Date before = samples[i - 1].t;
    return before + (samples[i].t - before) * 0.5;
  }
  return std::nullopt;
}

std::optional<double> percentPerToken(const std::vector<UsageSample>& samples, const Window& window,
                                      const TokenCounter& tokens, Date now) {
  const Date cutoff = now - kCalibrationAge;
  double rises = 0;
  double spentTotal = 0;
  int pairs = 0;
  for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
    const UsageSample& a = samples[k];
    const UsageSample& b = samples[k + 1];
    if (!(a.t > cutoff)) continue;
    const double gap = b.t - a.t;
    if (!(gap > 0 && gap < kCalibrationGap)) continue;
    const double rise = window.value(b) - window.value(a);
    if (!(rise > 0)) continue;
    if (!(window.value(b) < kCap)) continue;
    const double spent = tokens(a.t, b.t);
    if (!(spent > 0)) continue;
    rises += rise;
    spentTotal += spent;
    ++pairs;
  }
  if (pairs >= kMinimumCalibrationPairs && spentTotal > 0) return rises / spentTotal;
  return std::nullopt;
}

LimitForecast forecast(const std::vector<UsageSample>& samples, const Window& window,
                       const std::vector<RateLimitHit>& rateLimits, std::optional<Date> knownReset,
                       const TokenCounter& tokens, Date now) {
  const std::vector<UsageSample> org = currentOrgSamples(samples);
  LimitForecast result;
  const std::optional<double> ppt = percentPerToken(org, window, tokens, now);
  const std::optional<Date> start = org.empty() ? std::nullopt : windowStart(org, window);

  std::optional<Date> latest = knownReset;
  for (const auto& hit : rateLimits) {
    if (hit.kind != window.kind || !hit.resetsAt) continue;
    if (!latest || *hit.resetsAt > *latest) latest = hit.resetsAt;
  }
  if (latest && (!start || *latest > *start)) {
    result.resetsAt = latest;
  } else if (start) {
    result.resetsAt = *start + window.length;
  }
  if (org.empty()) return result;

  const UsageSample& last = org.back();
  result.sampleAt = last.t;
  result.samplePercent = window.value(last);
  double base = window.value(last);
  Date baseTime = last.t;
  if (result.resetsAt && !(*result.resetsAt > now) && *result.resetsAt > last.t) {
    base = 0;
    baseTime = *result.resetsAt;
    result.resetsAt.reset();
  }

  struct Rate {
    double rate;
    double weight;
  };
  std::vector<Rate> rates;
  if (!ppt) {
    result.percent = clampPercent(base);
  } else {
    result.percent = clampPercent(base + tokens(baseTime, now) * *ppt);
    const double pace =
        tokens(now - window.paceLookback, now) * *ppt / (window.paceLookback / 3600);
    if (std::isfinite(pace)) rates.push_back({pace, kPaceWeight});
  }

  const Date slopeFrom = now - window.slopeLookback;
  const UsageSample* first = nullptr;
  const UsageSample* final = nullptr;
  for (const auto& sample : org) {
    if (sample.t < slopeFrom || (start && sample.t < *start)) continue;
    if (!first) first = &sample;
    final = &sample;
  }
  if (first && final->t - first->t >= kMinimumSlopeSpan) {
    const double slope =
        (window.value(*final) - window.value(*first)) / ((final->t - first->t) / 3600);
    // Percents far outside 0...100 could make the slope infinite; such a rate is no rate.
    if (std::isfinite(slope) && slope >= 0) rates.push_back({slope, kSlopeWeight});
  }

  const double percent = *result.percent;
  if (!rates.empty()) {
    double weighted = 0;
    double weights = 0;
    for (const auto& r : rates) {
      weighted += r.rate * r.weight;
      weights += r.weight;
    }
    // One rate alone is taken as it is, not through the weights' rounding.
    const double ratePerHour = rates.size() == 1 ? rates.front().rate : weighted / weights;
    result.ratePerHour = ratePerHour;
    if (percent >= kCap) {
      result.hitsAt = now;
    } else if (ratePerHour > kMinimumRate) {
      result.hitsAt = now + (kCap - percent) / ratePerHour * 3600;
    }
  } else if (percent >= kCap) {
    result.hitsAt = now;
  }

  result.resetsFirst = result.hitsAt && result.resetsAt && *result.hitsAt > *result.resetsAt;
  return result;
}

}  // namespace nimbrel::Forecaster
