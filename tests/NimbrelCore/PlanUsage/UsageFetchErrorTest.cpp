#include "NimbrelCore/PlanUsage/UsageFetchError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "NimbrelCore/PlanUsage/UsageReading.hpp"

namespace nimbrel::usage_fetch_error_test {
namespace {

const Date kNow{1715680800};

TEST(UsageFetchError, AgesCutTowardZeroInEitherOrder) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "0s"},    {89, "89s"},     {89.9, "89s"},  {90, "1m"},     {5399, "89m"},
               {5400, "1h"}, {129599, "35h"}, {129600, "1d"}, {864000, "10d"}};
  for (const auto& c : cases) {
    EXPECT_EQ(UsageFetchError::ago(kNow, kNow + c.seconds), c.text) << c.seconds;
    EXPECT_EQ(UsageFetchError::ago(kNow + c.seconds, kNow), c.text) << c.seconds;
  }
  EXPECT_EQ(UsageFetchError::ago(Date{std::nan("")}, kNow), "0s");
  // Far beyond any whole number: still a text, never an undefined conversion.
  EXPECT_FALSE(UsageFetchError::ago(Date{std::numeric_limits<double>::infinity()}, kNow).empty());
  EXPECT_FALSE(UsageFetchError::ago(Date{1.7e308}, Date{-1.7e308}).empty());
}

TEST(UsageFetchError, Descriptions) {
  using E = UsageFetchError;
  struct Case {
    E error;
    std::string text;
  } cases[] = {
      {E::skipped("left alone"), "left alone"},
      {E::noLogin("no .credentials.json in claude"), "no .credentials.json in claude"},
      {E::keychainDenied(-128),
       "Keychain access to Claude Code's login was denied (-128); Nimbrel won't ask again until "
       "you press r in `nimbrel watch` (usageAccess in config.json)"},
      {E::tokenExpired(kNow - 120),
       "Claude Code's token expired 2m ago (renews next time `claude` runs in this dir)"},
      {E::missingScope("user:profile"), "the token lacks the user:profile scope"},
      {E::http(401, std::string("bad token")), "HTTP 401 token rejected: bad token"},
      {E::http(403, std::nullopt), "HTTP 403 token rejected"},
      {E::http(500, std::nullopt), "HTTP 500 error"},
      {E::http(500, std::string()), "HTTP 500 error: "},
      {E::rateLimited(kNow + 900), "rate-limited, retrying in 15m"},
      {E::network("28 Timeout was reached"), "network: 28 Timeout was reached"},
      {E::badPayload("not a JSON object"), "unreadable answer: not a JSON object"},
      {E::stale(kNow - 3 * 86400), "last written 3d ago"},
      {E::loginExpired(kNow - 7200),
       "the Claude Code token read on your click expired 2h ago; press r in `nimbrel watch` "
       "(usageAccess in config.json) to read it again"},
      {E::sealedLogin(), "Claude Code keeps this login sealed in its encrypted keychain overflow"},
      {E::noFile(), "none written"},
      {E::usageOff(), "off (turn on usageAccess in config.json to read Claude Code's login)"},
      {E::needsLogin(),
       "on request: no usable login in Claude Code's .credentials.json yet (sign in with "
       "`claude` in this dir)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.description(kNow), c.text);
}

TEST(UsageFetchError, EqualOnlyForTheSameCaseAndPayload) {
  using E = UsageFetchError;
  EXPECT_EQ(E::http(500, std::nullopt), E::http(500, std::nullopt));
  EXPECT_NE(E::http(500, std::nullopt), E::http(500, std::string()));
  EXPECT_NE(E::noLogin("x"), E::skipped("x"));
  EXPECT_NE(E::tokenExpired(kNow), E::loginExpired(kNow));
  EXPECT_EQ(E::rateLimited(kNow), E::rateLimited(kNow));
}

TEST(UsageReading, SampleAndResets) {
  UsageReading reading{kNow, 12.5, kNow + 100, std::nullopt, kNow + 900, UsageReading::Source::api};
  EXPECT_EQ(reading.sample("org-1"), (UsageSample{kNow, "org-1", 12.5, 0}));
  EXPECT_EQ(reading.resetsAt(LimitKind::fiveHour), kNow + 100);
  EXPECT_EQ(reading.resetsAt(LimitKind::other), kNow + 100);
  EXPECT_EQ(reading.resetsAt(LimitKind::weekly), kNow + 900);
  EXPECT_EQ(json::rawValue(UsageReading::Source::api), "usage API");
  EXPECT_EQ(json::rawValue(UsageReading::Source::statusline), "statusline cache");
  EXPECT_EQ(json::fromRaw<UsageReading::Source>("statusline cache"),
            UsageReading::Source::statusline);
  EXPECT_FALSE(json::fromRaw<UsageReading::Source>("statusline"));
}

}  // namespace
}  // namespace nimbrel::usage_fetch_error_test
