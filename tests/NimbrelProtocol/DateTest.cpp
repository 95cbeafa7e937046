/*
 * Checks Date, a count of seconds from 1970 in UTC, against its ISO 8601 text in both directions,
 * and then the conversion from double to 64-bit integer. A value or text that does not fit gives
 * an empty result rather than a nearest guess.
 */
#include "NimbrelProtocol/Date.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel::date_test {
namespace {

TEST(Date, FormatsWholeSecondsInUtc) {
  // The fraction is rounded down, not towards zero: -0.5 belongs to the second before 1970,
  // 23:59:59.
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},         {1.5, "1970-01-01T00:00:01Z"},
      {-0.5, "1969-12-31T23:59:59Z"},      {1781740800, "2026-06-18T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"}, {Date::distantPastSeconds, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatIso8601(Date{c.seconds}), std::optional<std::string>(c.text)) << c.seconds;
  }
  EXPECT_FALSE(formatIso8601(Date{std::nan("")}));
  EXPECT_FALSE(formatIso8601(Date{std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(formatIso8601(Date{1e300}));
}

TEST(Date, ParsesIso8601WithFractionsAndZones) {
  EXPECT_EQ(parseIso8601("1970-01-01T00:00:01Z"), Date{1});
  EXPECT_EQ(parseIso8601("1970-01-01T00:00:01.250Z"), Date{1.25});
  EXPECT_EQ(parseIso8601("1970-01-01T01:00:00+01:00"), Date{0});
  // The offset is taken away from the local time: midnight at -01:30 is 01:30 UTC, or 5400
  // seconds.
  EXPECT_EQ(parseIso8601("1970-01-01T00:00:00-0130"), Date{5400});
  EXPECT_EQ(parseIso8601("0001-01-01T00:00:00Z"), Date{-62135596800});
  for (const char* bad :
       {"", "1970-01-01", "1970-01-01T00:00:00", "1970-02-30T00:00:00Z", "1970-01-01T24:00:00Z",
        "1970-01-01T00:00:00Zjunk", "1970-01-01T00:00:00.Z"}) {
    EXPECT_FALSE(parseIso8601(bad)) << bad;
  }
}

TEST(Date, GuardedConversionRejectsWhatDoesNotFit) {
  EXPECT_EQ(toInt64(1.9), 1);
  EXPECT_EQ(toInt64(-1.9), -1);
  // The bounds are not symmetric: -2^63 is the smallest 64-bit integer, while 2^63 is one past the
  // largest.
  EXPECT_EQ(toInt64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(toInt64(9223372036854775808.0));
  EXPECT_FALSE(toInt64(std::nan("")));
  EXPECT_FALSE(toInt64(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(toInt64(1e300));
  EXPECT_EQ(wholeSeconds(Date{1700000000.99}), 1700000000);
}

}  // namespace
}  // namespace nimbrel::date_test
