#include "NimbrelCore/PlanUsage/AccountUsage.hpp"

#include <algorithm>
#include <cmath>

namespace nimbrel {

namespace {

constexpr double kSameMoment = 30;

std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string text;
  for (const auto& piece : texts) {
    if (!text.empty()) text += separator;
    text += piece;
  }
  return text;
}

// The first reading with the latest time among those `has` accepts.
const UsageReading* newest(const std::vector<UsageReading>& readings,
                           bool (*has)(const UsageReading&)) {
  const UsageReading* best = nullptr;
  for (const auto& reading : readings) {
    if (!has(reading)) continue;
    if (!best || reading.at > best->at) best = &reading;
  }
  return best;
}

}  // namespace

AccountUsage AccountUsage::combine(const std::vector<UsageSample>& desktop,
                                   const std::vector<UsageSample>& history, const std::string& org,
                                   const std::vector<LiveRow>& live, Date now) {
  std::vector<UsageReading> readings;
  std::vector<std::string> apiFailures;
  std::vector<std::string> statuslineFailures;
  auto failureText = [&](const CLIConfigDir& dir, const UsageFetchError& error) {
    std::string text = error.description(now);
    return live.size() == 1 ? text : dir.shortName() + ": " + text;
  };

  for (const auto& row : live) {
    if (row.api && row.api->reading) readings.push_back(*row.api->reading);
    if (row.api && row.api->error) {
      apiFailures.push_back(failureText(row.dir, *row.api->error));
    } else if (!row.api || !row.api->reading) {
      apiFailures.push_back("not fetched yet");
    }
    if (row.statusline) {
      readings.push_back(row.statusline.value());
    } else {
      statuslineFailures.push_back(failureText(row.dir, row.statusline.error()));
    }
  }

  AccountUsage usage;
  usage.samples = desktop;
  usage.samples.insert(usage.samples.end(), history.begin(), history.end());
  for (const auto& reading : readings) {
    const bool known = std::any_of(usage.samples.begin(), usage.samples.end(), [&](const auto& s) {
      return std::fabs(s.t - reading.at) < kSameMoment;
    });
    if (!known) usage.samples.push_back(reading.sample(org));
  }
  std::stable_sort(usage.samples.begin(), usage.samples.end(),
                   [](const UsageSample& a, const UsageSample& b) { return a.t < b.t; });

  const auto desktopNewest =
      std::max_element(desktop.begin(), desktop.end(),
                       [](const UsageSample& a, const UsageSample& b) { return a.t < b.t; });
  const auto desktopLabel = [&] {
    return "desktop app, " + UsageFetchError::ago(desktopNewest->t, now) + " ago";
  };
  if (readings.empty()) {
    if (!desktop.empty()) usage.source = desktopLabel();
    if (!live.empty()) {
      usage.failures.push_back("usage API: " + joined(apiFailures, "; "));
      usage.failures.push_back("statusline cache: " + joined(statuslineFailures, "; "));
    }
    if (desktop.empty()) {
      usage.failures.push_back(live.empty() ? "desktop app hasn't recorded usage"
                                            : "no desktop app samples");
    }
    return usage;
  }

  if (auto* reading =
          newest(readings, [](const UsageReading& r) { return r.fiveHourResetsAt.has_value(); })) {
    usage.resets[LimitKind::fiveHour] = *reading->fiveHourResetsAt;
  }
  if (auto* reading =
          newest(readings, [](const UsageReading& r) { return r.weeklyResetsAt.has_value(); })) {
    usage.resets[LimitKind::weekly] = *reading->weeklyResetsAt;
  }
  const UsageReading* latest = newest(readings, [](const UsageReading&) { return true; });
  // The figure shown is the newest sample's: when the desktop app's is newer than every live
  // reading, the label is the app's too.
  if (desktopNewest != desktop.end() && desktopNewest->t > latest->at &&
      !(desktopNewest->t < usage.samples.back().t)) {
    usage.source = desktopLabel();
    return usage;
  }
  const std::string label =
      latest->source == UsageReading::Source::statusline ? "statusline cache" : "usage API";
  const bool anyFromApi = std::any_of(readings.begin(), readings.end(), [](const auto& r) {
    return r.source == UsageReading::Source::api;
  });
  if (!anyFromApi && !apiFailures.empty()) {
    usage.source = label + " (usage API: " + joined(apiFailures, "; ") + ")";
  } else {
    usage.source = label;
  }
  return usage;
}

}  // namespace nimbrel
