#include "NimbrelCore/PlanUsage/Format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::format_test {
namespace {

TEST(Fmt, Durations) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {-5, "0s"},      {std::nan(""), "0s"}, {0, "0s"},         {59.9, "59s"},   {60, "1m"},
      {3599, "59m"},   {3600, "1h"},         {3659, "1h"},      {3660, "1h01m"}, {7200, "2h"},
      {7500, "2h05m"}, {45000, "12h30m"},    {86399, "23h59m"}, {86400, "1.0d"}, {129600, "1.5d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt::duration(c.seconds), c.text) << c.seconds;
}

TEST(Fmt, TokenCounts) {
  struct Case {
    double count;
    const char* text;
  } cases[] = {
      {0, "0"},         {999.9, "999"},    {1000, "1k"},      {12345, "12k"},
      {999999, "999k"}, {1000000, "1.0M"}, {1500000, "1.5M"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt::tokens(c.count), c.text) << c.count;
}

TEST(Fmt, Percents) {
  struct Case {
    std::optional<double> value;
    const char* text;
  } cases[] = {
      {std::nullopt, "\u2014"},
      {0.5, "1%"},
      {12.5, "13%"},
      {99.4, "99%"},
      {100, "100%"},
      {-0.4, "0%"},
      {0, "0%"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt::percent(c.value), c.text);
}

// Runs the clock-time cases in UTC so that calendar days are known.
class FmtTime : public ::testing::Test {
  core_test::UtcZone utc_;
};

// Tuesday 2024-05-14.
constexpr double kMidnight = 1715644800;
Date tuesday(int hour, int minute) {
  return Date{kMidnight + hour * 3600 + minute * 60};
}

TEST_F(FmtTime, ClockWithinTodayElseWeekday) {
  const Date now = tuesday(9, 0);
  EXPECT_EQ(Fmt::time(tuesday(15, 5), now), "3:05pm");
  EXPECT_EQ(Fmt::time(tuesday(0, 30), now), "12:30am");  // earlier today
  EXPECT_EQ(Fmt::time(tuesday(12, 0), now), "12:00pm");
  EXPECT_EQ(Fmt::time(tuesday(23, 40), now), "11:40pm");
  EXPECT_EQ(Fmt::time(tuesday(24, 10), now), "Wed 12:10am");           // tomorrow
  EXPECT_EQ(Fmt::time(tuesday(-1, 0), now), "Mon 11:00pm");            // yesterday
  EXPECT_EQ(Fmt::time(tuesday(23, 0), tuesday(0, 5)), "Tue 11:00pm");  // 20 h or more ahead
  EXPECT_EQ(Fmt::time(tuesday(20, 4), tuesday(0, 5)), "8:04pm");       // just under 20 h
}

TEST_F(FmtTime, DatesBeyondAnyCalendarPrintAsMissing) {
  EXPECT_EQ(Fmt::time(Date{1e300}, tuesday(9, 0)), "\u2014");
  EXPECT_EQ(Fmt::time(Date{std::numeric_limits<double>::infinity()}, tuesday(9, 0)), "\u2014");
}

TEST(Fmt, Ages) {
  const Date now{1715680800};
  EXPECT_EQ(Fmt::ago(std::nullopt, now), "never");
  EXPECT_EQ(Fmt::ago(now - 90, now), "1m ago");
  EXPECT_EQ(Fmt::ago(now + 30, now), "0s ago");
}

TEST_F(FmtTime, ForecastLines) {
  const Date now = tuesday(9, 0);
  auto make = [](std::optional<double> percent, std::optional<double> rate,
                 std::optional<Date> hits, std::optional<Date> resets, bool first,
                 std::optional<std::string> error) {
    LimitForecast fc;
    fc.percent = percent;
    fc.ratePerHour = rate;
    fc.hitsAt = hits;
    fc.resetsAt = resets;
    fc.resetsFirst = first;
    fc.error = error;
    return fc;
  };
  struct Case {
    const char* name;
    LimitForecast fc;
    double pace;
    const char* text;
  } cases[] = {
      {"error without percent", make(std::nullopt, {}, {}, {}, false, "no login"), 0,
       "no data: no login"},
      {"an empty error is still an error", make(std::nullopt, {}, {}, {}, false, ""), 0,
       "no data: "},
      {"at cap", make(100, {}, {}, {}, false, {}), 0, "at cap"},
      {"at cap with reset beats resets-first", make(100, 5, now, tuesday(16, 0), true, {}), 0,
       "resets 4:00pm"},
      {"resets first", make(40, 5, tuesday(20, 0), tuesday(16, 0), true, {}), 0,
       "safe \u00b7 resets 4:00pm"},
      {"cap time even with a slow rate", make(40, 0.01, now + 12000, {}, false, {}), 10,
       "~3h20m to cap"},
      {"learning pace", make(40, {}, {}, tuesday(16, 0), false, {}), 10, "learning pace\u2026"},
      {"rate of exactly 0.05 with pace", make(40, 0.05, {}, tuesday(16, 0), false, {}), 10,
       "idle \u00b7 resets 4:00pm"},
      {"idle", make(40, {}, {}, {}, false, {}), 0, "idle"},
      {"no data yet", make(std::nullopt, {}, {}, {}, false, {}), 0, "no data yet"},
      {"resets on another day", make(40, 1, {}, tuesday(33, 0), false, {}), 0,
       "idle \u00b7 resets Wed 9:00am"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fmt::forecast(c.fc, c.pace, now), c.text) << c.name;
}

}  // namespace
}  // namespace nimbrel::format_test
