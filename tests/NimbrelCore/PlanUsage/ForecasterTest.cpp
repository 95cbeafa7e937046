#include "NimbrelCore/PlanUsage/Forecaster.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace nimbrel::forecaster_test {
namespace {

using Forecaster::Window;

constexpr double kTen = 1715680800;  // 10:00
Date at(double hour, double minute) {
  return Date{kTen + (hour - 10) * 3600 + minute * 60};
}

UsageSample sample(Date t, double fiveHour, std::string org = "org", double weekly = 0) {
  return UsageSample{t, std::move(org), fiveHour, weekly};
}

// A token counter that knows exact spans and fails the test for any other call.
struct SpanTokens {
  std::map<std::pair<double, double>, double> spans;
  double operator()(Date from, Date to) const {
    auto it = spans.find({from.seconds, to.seconds});
    if (it == spans.end()) {
      ADD_FAILURE() << "unexpected token span " << from.seconds - kTen << " .. "
                    << to.seconds - kTen;
      return 0;
    }
    return it->second;
  }
};

double noTokens(Date, Date) {
  return 0;
}

TEST(Forecaster, WorkedExampleOfTheFiveHourWindow) {
  const Date now = at(10, 35);
  std::vector<UsageSample> samples = {sample(at(10, 0), 0), sample(at(10, 10), 4),
                                      sample(at(10, 20), 8), sample(at(10, 30), 12)};
  SpanTokens tokens{{{{at(10, 0).seconds, at(10, 10).seconds}, 1000},
                     {{at(10, 10).seconds, at(10, 20).seconds}, 1000},
                     {{at(10, 20).seconds, at(10, 30).seconds}, 1000},
                     {{at(10, 30).seconds, at(10, 35).seconds}, 500},
                     {{at(9, 35).seconds, at(10, 35).seconds}, 3500}}};

  EXPECT_EQ(Forecaster::windowStartIndex(samples, Window::fiveHour), 0u);
  EXPECT_EQ(Forecaster::windowStart(samples, Window::fiveHour), at(10, 5));
  auto ppt = Forecaster::percentPerToken(samples, Window::fiveHour, tokens, now);
  ASSERT_TRUE(ppt);
  EXPECT_DOUBLE_EQ(*ppt, 0.004);

  LimitForecast fc = Forecaster::forecast(samples, Window::fiveHour, {}, std::nullopt, tokens, now);
  ASSERT_TRUE(fc.percent && fc.ratePerHour && fc.hitsAt && fc.resetsAt);
  EXPECT_DOUBLE_EQ(*fc.percent, 14);
  EXPECT_DOUBLE_EQ(*fc.ratePerHour, 18);  // pace 14 weighted 0.6, slope 24 weighted 0.4
  EXPECT_EQ(*fc.resetsAt, at(15, 5));
  EXPECT_NEAR(fc.hitsAt->seconds, (now + 86.0 / 18 * 3600).seconds, 1e-3);  // about 15:22
  EXPECT_TRUE(fc.resetsFirst);
  EXPECT_EQ(fc.sampleAt, at(10, 30));
  EXPECT_EQ(fc.samplePercent, 12);
  EXPECT_FALSE(fc.source);
  EXPECT_FALSE(fc.error);
}

TEST(Forecaster, WindowsAreTheFixedConstants) {
  EXPECT_EQ(Window::fiveHour.length, 18000);
  EXPECT_EQ(Window::fiveHour.slopeLookback, 3600);
  EXPECT_EQ(Window::fiveHour.paceLookback, 3600);
  EXPECT_EQ(Window::fiveHour.kind, LimitKind::fiveHour);
  EXPECT_EQ(Window::weekly.length, 604800);
  EXPECT_EQ(Window::weekly.slopeLookback, 43200);
  EXPECT_EQ(Window::weekly.paceLookback, 21600);
  EXPECT_EQ(Window::weekly.kind, LimitKind::weekly);
  UsageSample s = sample(at(10, 0), 11, "o", 22);
  EXPECT_EQ(Window::fiveHour.value(s), 11);
  EXPECT_EQ(Window::weekly.value(s), 22);
}

TEST(Forecaster, NoSamplesGivesOnlyTheResetOfAStopOfTheSameKind) {
  const Date now = at(12, 0);
  std::vector<RateLimitHit> hits = {
      {at(9, 0), at(11, 0), LimitKind::fiveHour, "limit"},       // past, still used
      {at(9, 0), at(20, 0), LimitKind::weekly, "weekly limit"},  // other kind
      {at(9, 0), std::nullopt, LimitKind::fiveHour, "no reset"},
  };
  LimitForecast fc = Forecaster::forecast({}, Window::fiveHour, hits, std::nullopt, noTokens, now);
  LimitForecast expected;
  expected.resetsAt = at(11, 0);
  EXPECT_EQ(fc, expected);
}

TEST(Forecaster, OnlyTheNewestOrganisationCounts) {
  std::vector<UsageSample> samples = {sample(at(10, 0), 50, "A"), sample(at(10, 5), 10, "B"),
                                      sample(at(10, 10), 60, "A"), sample(at(10, 15), 12, "B")};
  auto current = Forecaster::currentOrgSamples(samples);
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].fiveHour, 10);
  EXPECT_EQ(current[1].fiveHour, 12);
  LimitForecast fc =
      Forecaster::forecast(samples, Window::fiveHour, {}, std::nullopt, noTokens, at(10, 20));
  EXPECT_EQ(fc.samplePercent, 12);
  EXPECT_EQ(fc.percent, 12);
}

TEST(Forecaster, WindowStartsAfterADropOfMoreThanFivePointsOrALongGap) {
  struct Case {
    const char* name;
    std::vector<UsageSample> samples;
    size_t index;
  } cases[] = {
      {"drop of 4", {sample(at(10, 0), 40), sample(at(10, 10), 36)}, 0},
      {"drop of 6", {sample(at(10, 0), 40), sample(at(10, 10), 34), sample(at(10, 20), 35)}, 1},
      {"gap of one length", {sample(at(10, 0), 10), sample(at(15, 0), 12)}, 1},
      {"gap just short", {sample(at(10, 0), 10), sample(Date{at(15, 0).seconds - 1}, 12)}, 0},
      {"one sample", {sample(at(10, 0), 10)}, 0},
      {"newest qualifying pair wins",
       {sample(at(10, 0), 50), sample(at(10, 5), 10), sample(at(10, 10), 60),
        sample(at(10, 15), 20)},
       3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Forecaster::windowStartIndex(c.samples, Window::fiveHour), c.index) << c.name;
  }
}

TEST(Forecaster, WindowStartIsTheMidpointBeforeTheFirstUse) {
  std::vector<UsageSample> zeros = {sample(at(10, 0), 0), sample(at(10, 10), 0),
                                    sample(at(10, 20), 0), sample(at(10, 30), 3)};
  EXPECT_EQ(Forecaster::windowStart(zeros, Window::fiveHour), at(10, 25));
  std::vector<UsageSample> used = {sample(at(10, 0), 2), sample(at(10, 10), 3)};
  EXPECT_EQ(Forecaster::windowStart(used, Window::fiveHour), at(10, 0));
  std::vector<UsageSample> idle = {sample(at(10, 0), 0), sample(at(10, 10), 0)};
  EXPECT_FALSE(Forecaster::windowStart(idle, Window::fiveHour));
}

TEST(Forecaster, KnownResetWinsOnlyWhenAfterTheWindowStart) {
  std::vector<UsageSample> samples = {sample(at(10, 0), 5), sample(at(10, 10), 6)};
  const Date now = at(10, 15);
  auto early =
      Forecaster::forecast(samples, Window::fiveHour, {}, at(9, 0), noTokens, now).resetsAt;
  EXPECT_EQ(early, at(15, 0));
  auto late =
      Forecaster::forecast(samples, Window::fiveHour, {}, at(14, 0), noTokens, now).resetsAt;
  EXPECT_EQ(late, at(14, 0));
}

TEST(Forecaster, ResetThatPassedAfterTheLastSampleStartsFromZero) {
  // Samples 9:00..9:30 rising; the known reset 11:00 lies between the last sample and now.
  std::vector<UsageSample> samples = {sample(at(9, 0), 10), sample(at(9, 10), 20),
                                      sample(at(9, 20), 30), sample(at(9, 30), 40)};
  const Date now = at(11, 30);
  auto tokens = [](Date from, Date to) {
    if (from == at(11, 0) && to == at(11, 30)) return 2000.0;
    if (from == at(10, 30) && to == at(11, 30)) return 2000.0;
    return 1000.0;  // each calibration pair
  };
  LimitForecast fc = Forecaster::forecast(samples, Window::fiveHour, {}, at(11, 0), tokens, now);
  ASSERT_TRUE(fc.percent);
  EXPECT_DOUBLE_EQ(*fc.percent, 2000 * (30.0 / 3000));
  EXPECT_FALSE(fc.resetsAt);
  EXPECT_EQ(fc.samplePercent, 40);

  // Without calibration the percent after the reset is 0.
  LimitForecast bare =
      Forecaster::forecast(samples, Window::fiveHour, {}, at(11, 0), noTokens, now);
  EXPECT_EQ(bare.percent, 0);
  EXPECT_FALSE(bare.resetsAt);
}

TEST(Forecaster, CalibrationNeedsTwoPairsBelowTheCapAndWithinTwoHours) {
  auto perPair = [](Date, Date) { return 1000.0; };
  const Date now = at(12, 0);
  std::vector<UsageSample> onePair = {sample(at(11, 0), 10), sample(at(11, 10), 20)};
  EXPECT_FALSE(Forecaster::percentPerToken(onePair, Window::fiveHour, perPair, now));
  LimitForecast fc =
      Forecaster::forecast(onePair, Window::fiveHour, {}, std::nullopt, perPair, now);
  EXPECT_EQ(fc.percent, 20);

  std::vector<UsageSample> capped = {sample(at(11, 0), 10), sample(at(11, 10), 20),
                                     sample(at(11, 20), 100)};
  EXPECT_FALSE(Forecaster::percentPerToken(capped, Window::fiveHour, perPair, now));

  std::vector<UsageSample> farApart = {sample(at(8, 0), 10), sample(at(10, 0), 20),
                                       sample(at(10, 10), 30)};
  EXPECT_FALSE(Forecaster::percentPerToken(farApart, Window::fiveHour, perPair, now));

  std::vector<UsageSample> two = {sample(at(11, 0), 10), sample(at(11, 10), 20),
                                  sample(at(11, 20), 40)};
  auto ppt = Forecaster::percentPerToken(two, Window::fiveHour, perPair, now);
  ASSERT_TRUE(ppt);
  EXPECT_DOUBLE_EQ(*ppt, 30.0 / 2000);
}

TEST(Forecaster, SlopeNeedsTenMinutesAndAZeroSlopeStillCounts) {
  const Date now = at(11, 0);
  std::vector<UsageSample> short599 = {sample(Date{at(10, 50).seconds - 599}, 10),
                                       sample(at(10, 50), 12)};
  EXPECT_FALSE(Forecaster::forecast(short599, Window::fiveHour, {}, std::nullopt, noTokens, now)
                   .ratePerHour);
  std::vector<UsageSample> span600 = {sample(at(10, 40), 10), sample(at(10, 50), 12)};
  auto fc = Forecaster::forecast(span600, Window::fiveHour, {}, std::nullopt, noTokens, now);
  ASSERT_TRUE(fc.ratePerHour);
  EXPECT_DOUBLE_EQ(*fc.ratePerHour, 12);
  std::vector<UsageSample> flat = {sample(at(10, 40), 10), sample(at(10, 50), 10)};
  fc = Forecaster::forecast(flat, Window::fiveHour, {}, std::nullopt, noTokens, now);
  EXPECT_EQ(fc.ratePerHour, 0);
  EXPECT_FALSE(fc.hitsAt);
  std::vector<UsageSample> falling = {sample(at(10, 40), 10), sample(at(10, 50), 8)};
  fc = Forecaster::forecast(falling, Window::fiveHour, {}, std::nullopt, noTokens, now);
  EXPECT_FALSE(fc.ratePerHour);
}

TEST(Forecaster, CapTimeAndResetFirst) {
  const Date now = at(11, 0);
  // At the cap: hitsAt is now with or without a rate.
  std::vector<UsageSample> full = {sample(at(10, 50), 100)};
  auto fc = Forecaster::forecast(full, Window::fiveHour, {}, std::nullopt, noTokens, now);
  EXPECT_EQ(fc.hitsAt, now);
  EXPECT_FALSE(fc.ratePerHour);

  // A slope of exactly 0.05 points per hour gives no cap time (weekly: 0.5 points in 10 h).
  std::vector<UsageSample> slow = {sample(Date{now.seconds - 36000}, 0, "org", 10),
                                   sample(now, 0, "org", 10.5)};
  fc = Forecaster::forecast(slow, Window::weekly, {}, std::nullopt, noTokens, now);
  EXPECT_EQ(fc.ratePerHour, 0.05);
  EXPECT_FALSE(fc.hitsAt);

  // hitsAt equal to resetsAt is not "resets first": 50% at 10 points per hour hits at 16:00.
  std::vector<UsageSample> rising = {sample(at(10, 0), 40), sample(at(11, 0), 50)};
  fc = Forecaster::forecast(rising, Window::fiveHour, {}, at(16, 0), noTokens, now);
  EXPECT_EQ(fc.hitsAt, at(16, 0));
  EXPECT_EQ(fc.resetsAt, at(16, 0));
  EXPECT_FALSE(fc.resetsFirst);
}

TEST(Forecaster, HugePercentsGiveNoInfiniteRate) {
  const Date now = at(11, 0);
  std::vector<UsageSample> wild = {sample(at(10, 40), -1.7e308), sample(at(10, 50), 1.7e308)};
  auto fc = Forecaster::forecast(wild, Window::fiveHour, {}, std::nullopt, noTokens, now);
  EXPECT_FALSE(fc.ratePerHour);
  EXPECT_EQ(fc.percent, 100);
  EXPECT_EQ(fc.hitsAt, now);
}

}  // namespace
}  // namespace nimbrel::forecaster_test
