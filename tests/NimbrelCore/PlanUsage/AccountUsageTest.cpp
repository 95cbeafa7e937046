/*
 * Checks AccountUsage::combine, which merges desktop samples, stored history and live readings
 * into samples in time order, a name for the source, the reasons for having no live figure, and
 * the reset times. The helpers build rows in which a usage API status stands beside a status-line
 * result, which is either a reading or an error. Times are relative to a fixed now, so spacing
 * rules and age labels can be checked by hand.
 */
#include "NimbrelCore/PlanUsage/AccountUsage.hpp"

#include <gtest/gtest.h>

namespace nimbrel::plan_usage_account_usage_test {
namespace {

const Date kNow{1715680800};

// The messages show these names without the leading dot: .claude-work appears as claude-work.
CLIConfigDir dirNamed(const std::string& name) {
  return CLIConfigDir("/home/someone/" + name, name == ".claude", "/home/someone", std::nullopt);
}

UsageReading apiReading(Date at, std::optional<double> fiveHour,
                        std::optional<double> weekly = {}) {
  return UsageReading{at, fiveHour, std::nullopt, weekly, std::nullopt, UsageReading::Source::api};
}

UsageReading statuslineReading(Date at, std::optional<double> fiveHour) {
  return UsageReading{at,           fiveHour,     std::nullopt,
                      std::nullopt, std::nullopt, UsageReading::Source::statusline};
}

LiveUsageStore::Status withReading(UsageReading reading) {
  LiveUsageStore::Status status;
  status.reading = reading;
  return status;
}

// A Status with neither reading nor error is valid too and is reported as "not fetched yet".
LiveUsageStore::Status withError(UsageFetchError error) {
  LiveUsageStore::Status status;
  status.error = error;
  return status;
}

TEST(AccountUsage, NewestReadingNamesTheSource) {
  // The API reading has no weekly figure, so its sample gets 0 there. The status-line reading is
  // 10 s newer and names the source although it adds no sample.
  std::vector<AccountUsage::LiveRow> live = {{dirNamed(".claude"),
                                              withReading(apiReading(kNow - 100, 10)),
                                              statuslineReading(kNow - 90, 11)}};
  auto usage = AccountUsage::combine({}, {}, "org", live, kNow);
  // The status-line reading 10 s later adds no sample of its own.
  EXPECT_EQ(usage.samples, (std::vector<UsageSample>{{kNow - 100, "org", 10, 0}}));
  EXPECT_EQ(usage.source, "statusline cache");
  EXPECT_TRUE(usage.failures.empty());
  EXPECT_TRUE(usage.resets.empty());
}

TEST(AccountUsage, NoLiveReadingListsWhy) {
  const UsageFetchError missing = UsageFetchError::noLogin("no .credentials.json in claude");
  std::vector<AccountUsage::LiveRow> live = {
      {dirNamed(".claude"), withError(missing), UsageFetchError::noFile()},
      {dirNamed(".claude-work"), LiveUsageStore::Status{},
       UsageFetchError::badPayload("not a JSON object")},
  };
  // The newest desktop sample is 120 s old, hence "2m ago". It names the source because no row has
  // a reading, and the reasons for that are still listed, grouped by source.
  std::vector<UsageSample> desktop = {{kNow - 7200, "org", 5, 1}, {kNow - 120, "org", 6, 1}};
  auto usage = AccountUsage::combine(desktop, {}, "org", live, kNow);
  EXPECT_EQ(usage.source, "desktop app, 2m ago");
  EXPECT_EQ(usage.failures,
            (std::vector<std::string>{
                "usage API: claude: no .credentials.json in claude; not fetched yet",
                "statusline cache: claude: none written; claude-work: unreadable answer: not a "
                "JSON object"}));
  EXPECT_EQ(usage.samples, desktop);

  // One row: no labels; no desktop samples either.
  auto single = AccountUsage::combine({}, {}, "org", {live[0]}, kNow);
  // With no reading and no desktop sample there is no source, and a third reason says so.
  EXPECT_FALSE(single.source);
  EXPECT_EQ(single.failures,
            (std::vector<std::string>{"usage API: no .credentials.json in claude",
                                      "statusline cache: none written", "no desktop app samples"}));
}

TEST(AccountUsage, NothingAtAll) {
  // Given newest first but returned oldest first, so combine must sort. History alone names no
  // source, and without live rows a single message replaces the reasons per source.
  std::vector<UsageSample> history = {{kNow - 10, "org", 3, 1}, {kNow - 20, "org", 2, 1}};
  auto usage = AccountUsage::combine({}, history, "org", {}, kNow);
  EXPECT_EQ(usage.samples, (std::vector<UsageSample>{history[1], history[0]}));
  EXPECT_FALSE(usage.source);
  EXPECT_EQ(usage.failures, (std::vector<std::string>{"desktop app hasn't recorded usage"}));
}

TEST(AccountUsage, SamplesFromReadings) {
  std::vector<UsageSample> desktop = {{kNow - 1000, "d", 1, 1}};
  std::vector<AccountUsage::LiveRow> live = {
      // 29.9 s from the desktop sample: no new sample.
      {dirNamed(".claude"), withReading(apiReading(kNow - 970.1, 50)),
       statuslineReading(kNow - 500, 20)},
      // The same moment as the first row's status line: only the first counts.
      {dirNamed(".claude-b"), withReading(apiReading(kNow - 500, 99)),
       statuslineReading(kNow - 970, 7)},  // 30 s from the desktop sample: added
  };
  auto usage = AccountUsage::combine(desktop, {}, "acct", live, kNow);
  // Samples made from readings get the org passed in, "acct", while the desktop sample keeps its
  // own "d". The order goes by time, although the reading from 970 s ago is in a later row than
  // the one from 500 s ago.
  EXPECT_EQ(usage.samples, (std::vector<UsageSample>{{kNow - 1000, "d", 1, 1},
                                                     {kNow - 970, "acct", 7, 0},
                                                     {kNow - 500, "acct", 20, 0}}));
  // Of the two newest readings the first in row order names the source.
  EXPECT_EQ(usage.source, "statusline cache");
}

TEST(AccountUsage, EqualTimesKeepDesktopHistoryReadingOrder) {
  std::vector<UsageSample> desktop = {{kNow, "desktop", 1, 1}};
  std::vector<UsageSample> history = {{kNow - 100, "history", 2, 2}, {kNow, "history", 3, 3}};
  auto usage = AccountUsage::combine(desktop, history, "org", {}, kNow);
  // Two samples share one moment and both stay: the 30 s spacing holds for readings, not between
  // desktop and history. At equal times the desktop sample comes first.
  ASSERT_EQ(usage.samples.size(), 3u);
  EXPECT_EQ(usage.samples[1].org, "desktop");
  EXPECT_EQ(usage.samples[2].org, "history");
}

TEST(AccountUsage, ADesktopSampleNewerThanEveryReadingLabelsTheFigure) {
  const std::vector<AccountUsage::LiveRow> live = {
      {dirNamed(".claude"), withError(UsageFetchError::http(500, std::nullopt)),
       statuslineReading(kNow - 300, 12)}};
  // The status-line reading is 300 s old. A desktop sample 120 s old is newer and gives the label;
  // one 600 s old is not, so the status line names the source and the failed API request is added
  // in brackets.
  const struct {
    double desktopAt;
    std::string source;
  } cases[] = {
      {kNow.seconds - 120, "desktop app, 2m ago"},  // the newest sample: the app's words
      {kNow.seconds - 600, "statusline cache (usage API: HTTP 500 error)"},
  };
  for (const auto& c : cases) {
    const std::vector<UsageSample> desktop = {{kNow - 7200, "org", 5, 1},
                                              {Date{c.desktopAt}, "org", 64, 1}};
    const auto usage = AccountUsage::combine(desktop, {}, "org", live, kNow);
    EXPECT_EQ(usage.source, c.source);
    EXPECT_TRUE(usage.failures.empty());
  }
}

TEST(AccountUsage, ResetsAndLabels) {
  UsageReading older = apiReading(kNow - 600, 10);
  // Reset times are gathered per limit: the newer reading has just the weekly one, so the
  // five-hour one has to come from this older reading. Taking both from the newest reading would
  // lose it.
  older.fiveHourResetsAt = kNow + 3600;
  UsageReading newer = statuslineReading(kNow - 60, 12);
  newer.weeklyResetsAt = kNow + 86400;
  std::vector<AccountUsage::LiveRow> live = {
      {dirNamed(".claude"), withError(UsageFetchError::http(500, std::nullopt)), newer},
      {dirNamed(".claude-b"), withReading(older), UsageFetchError::noFile()},
  };
  auto usage = AccountUsage::combine({}, {}, "org", live, kNow);
  EXPECT_EQ(usage.resets, (std::map<LimitKind, Date>{{LimitKind::fiveHour, kNow + 3600},
                                                     {LimitKind::weekly, kNow + 86400}}));
  EXPECT_EQ(usage.source, "statusline cache");  // an endpoint reading exists: no suffix
  EXPECT_TRUE(usage.failures.empty());

  // Only status-line readings and a failing endpoint: the failure is named in the source.
  auto onlyStatusline = AccountUsage::combine({}, {}, "org", {live[0]}, kNow);
  EXPECT_EQ(onlyStatusline.source, "statusline cache (usage API: HTTP 500 error)");

  // A row with both a reading and an error gives the reading; failures stay empty.
  LiveUsageStore::Status both = withReading(apiReading(kNow - 30, 40));
  both.error = UsageFetchError::network("28 Timeout was reached");
  auto mixed = AccountUsage::combine(
      {}, {}, "org", {{dirNamed(".claude"), both, UsageFetchError::noFile()}}, kNow);
  EXPECT_EQ(mixed.source, "usage API");
  // The absent status-line file is not listed either, since one live reading is enough to leave
  // failures empty.
  EXPECT_TRUE(mixed.failures.empty());
  EXPECT_EQ(mixed.samples, (std::vector<UsageSample>{{kNow - 30, "org", 40, 0}}));
}

}  // namespace
}  // namespace nimbrel::plan_usage_account_usage_test
