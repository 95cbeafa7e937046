#include "NimbrelProtocol/Relay/RelayOffline.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "Platform/LocalTime.hpp"

namespace nimbrel::relay_offline_test {
namespace {

using relay::RelayOffline;
using Why = RelayOffline::Why;

TEST(RelayOfflineReason, Grammar) {
  struct Case {
    const char* text;
    std::optional<RelayOffline> read;
  };
  const std::vector<Case> cases{
      {"mac offline", RelayOffline{}},
      {"Mac offline;why=sleep", std::nullopt},
      {"going away", std::nullopt},
      {"mac offline;since=1700000000;why=sleep", RelayOffline{Why::sleep, 1700000000}},
      {"mac offline ; since = 1700000000.5 ;\twhy =\tgone\t",
       RelayOffline{Why::gone, 1700000000.5}},
      {"mac offlinesince=5", RelayOffline{std::nullopt, 5}},
      {"mac offline;;why=nap;since=0", RelayOffline{}},
      {"mac offline;since=-4;why", RelayOffline{}},
      {"mac offline;since=12;since=abc", RelayOffline{}},
      {"mac offline;since=", RelayOffline{}},
      {"mac offline;=sleep;why=gone=x", RelayOffline{}},
      {"mac offline;since=nan", RelayOffline{}},
      {"mac offline;since=inf", RelayOffline{}},
      {"mac offline;since=1e300", RelayOffline{}},  // beyond any date: read as absent
      {"mac offline;since=12;other=1", RelayOffline{std::nullopt, 12}},
      // Leading "="s are dropped before the split, and a number may carry a plus sign.
      {"mac offline;=since=5", RelayOffline{std::nullopt, 5}},
      {"mac offline;==why=gone", RelayOffline{Why::gone, std::nullopt}},
      {"mac offline;since=+5", RelayOffline{std::nullopt, 5}},
      {"mac offline;since=++5", RelayOffline{}},
      {"mac offline;since==5", RelayOffline{}},
      {"mac offline;since=0x10", RelayOffline{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelayOffline::fromReason(c.text), c.read) << c.text;
  }
  EXPECT_EQ(RelayOffline::fromReason("mac offline;why=gone=x")->why, std::nullopt);
}

TEST(RelayOfflineReason, WrittenFormRoundTrips) {
  EXPECT_EQ(RelayOffline{}.reason(), "mac offline");
  EXPECT_EQ((RelayOffline{Why::sleep, 1700000000.9}).reason(),
            "mac offline;since=1700000000;why=sleep");
  for (const RelayOffline& value :
       {RelayOffline{Why::gone, 1.5}, RelayOffline{std::nullopt, 1700000123.25},
        RelayOffline{Why::sleep, std::nullopt}}) {
    auto back = RelayOffline::fromReason(value.reason());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->why, value.why);
    if (value.since) {
      EXPECT_EQ(back->since, std::trunc(*value.since));
    } else {
      EXPECT_FALSE(back->since);
    }
  }
}

// 2023-11-14 in New York (UTC-5): midnight is 1699938000.
constexpr double kMidnight = 1699938000;
constexpr const char* kZone = "America/New_York";
constexpr const char* kLocale = "en_US";

TEST(RelayOfflineMessage, ItsThreeSentences) {
  const double now = kMidnight + 15 * 3600;
  const std::string noon = local_time::shortTime(kMidnight + 12 * 3600, kLocale, kZone);
  EXPECT_EQ(noon.substr(0, 5), "12:00");
  EXPECT_EQ(RelayOffline{}.message(now, kZone, kLocale),
            "Your Mac isn't connected to the relay. Is Nimbrel running with the relay on?");
  EXPECT_EQ((RelayOffline{Why::sleep, kMidnight + 12 * 3600}).message(now, kZone, kLocale),
            "Your Mac is asleep since " + noon +
                ". Wake it, or turn on keepAwakeWhenPaired in Nimbrel's config.json.");
  EXPECT_EQ((RelayOffline{Why::gone, kMidnight + 12 * 3600}).message(now, kZone, kLocale),
            "Your Mac went offline at " + noon + ".");
  EXPECT_EQ((RelayOffline{std::nullopt, kMidnight + 12 * 3600}).message(now, kZone, kLocale),
            "Your Mac went offline at " + noon + ".");
}

TEST(RelayOfflineMessage, DaysFollowTheZonesCalendar) {
  const double now = kMidnight + 15 * 3600;
  const auto when = [&](double time) { return RelayOffline::when(time, now, kZone, kLocale); };
  const std::string midnight = local_time::shortTime(kMidnight, kLocale, kZone);
  const std::string late = local_time::shortTime(kMidnight - 60, kLocale, kZone);
  EXPECT_EQ(when(kMidnight), (RelayOffline::When{midnight, "at " + midnight}));
  EXPECT_EQ(when(kMidnight - 60),
            (RelayOffline::When{"yesterday " + late, "yesterday at " + late}));
  // Later today still counts as today; two days back gets the month and day.
  EXPECT_EQ(when(now + 3600).at.substr(0, 3), "at ");
  const double twoDaysBack = kMidnight - 86400 - 60;
  const std::string clock = local_time::shortTime(twoDaysBack, kLocale, kZone);
  EXPECT_EQ(when(twoDaysBack), (RelayOffline::When{"Nov 12, " + clock, "on Nov 12 at " + clock}));
  EXPECT_EQ(when(kMidnight + 86400 + 60).since.substr(0, 6), "Nov 15");
  // In UTC the same instant is already the next day, so a zone that is not UTC matters.
  EXPECT_EQ(RelayOffline::when(kMidnight - 60, now, "UTC", kLocale).at.substr(0, 3), "at ");
}

}  // namespace
}  // namespace nimbrel::relay_offline_test
