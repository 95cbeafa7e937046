#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::usage_explanation_test {
namespace {

using Status = LiveUsageStore::Status;

// Tuesday 2024-05-14 09:00 UTC.
const Date kNow{1715677200};
const char* kElsewhere =
    "Until then the numbers come from the status line cache, the desktop app and transcripts.";
const std::string kOnRequest =
    std::string(
        "On request. Press r in `nimbrel watch`: Nimbrel reads Claude Code's "
        ".credentials.json, then the usage API gives exact percentages until that token "
        "expires (a few hours). ") +
    kElsewhere;

class UsageExplanation : public ::testing::Test {
  core_test::UtcZone utc_;
};

Status make(std::optional<UsageFetchError> error, bool token = false, bool reading = false) {
  Status s;
  s.error = error;
  if (token) s.token = OAuthToken{"sk", std::nullopt, std::nullopt};
  if (reading) s.reading = UsageReading{kNow, 1, {}, {}, {}, UsageReading::Source::api};
  return s;
}

TEST_F(UsageExplanation, TextsAndClicks) {
  using E = UsageFetchError;
  struct Case {
    const char* name;
    Status status;
    UsageAccess access;
    std::string text;
    bool wantsClick;
  } cases[] = {
      {"new, off", make({}), UsageAccess::off,
       "Off. Nimbrel never reads Claude Code's login for this account; the numbers come from "
       "the status line cache, the desktop app and transcripts.",
       false},
      {"new, on request", make({}), UsageAccess::onRequest, kOnRequest, true},
      {"usageOff while on request", make(E::usageOff()), UsageAccess::onRequest, kOnRequest, false},
      {"needs login", make(E::needsLogin()), UsageAccess::onRequest, kOnRequest, true},
      {"reading without error", make({}, false, true), UsageAccess::onRequest, kOnRequest, false},
      {"file token", make({}, true), UsageAccess::onRequest,
       "Live from the usage API with Claude Code's .credentials.json (no Keychain).", false},
      {"file token with a network error", make(E::network("7 Couldn't connect"), true),
       UsageAccess::onRequest,
       "Live from the usage API with Claude Code's .credentials.json (no Keychain). Last try: "
       "network: 7 Couldn't connect.",
       false},
      {"denied", make(E::keychainDenied(-128)), UsageAccess::onRequest,
       std::string("You chose Deny, so Nimbrel won't ask again until you press r in `nimbrel "
                   "watch`. ") +
           kElsewhere,
       true},
      {"401", make(E::http(401, std::string("x"))), UsageAccess::onRequest,
       std::string("The usage API rejected Claude Code's token (HTTP 401). Press r in "
                   "`nimbrel watch` to read a fresh one. ") +
           kElsewhere,
       true},
      {"403", make(E::http(403, std::nullopt)), UsageAccess::onRequest,
       std::string("The usage API rejected Claude Code's token (HTTP 403). Press r in "
                   "`nimbrel watch` to read a fresh one. ") +
           kElsewhere,
       true},
      {"500", make(E::http(500, std::nullopt)), UsageAccess::onRequest,
       std::string("Usage API: HTTP 500 error. ") + kElsewhere, false},
      {"login expired", make(E::loginExpired(kNow - 3600)), UsageAccess::onRequest,
       std::string("The token read on your click expired at 8:00am. Press r in `nimbrel "
                   "watch` to read it again. ") +
           kElsewhere,
       true},
      {"token expired", make(E::tokenExpired(kNow - 120)), UsageAccess::onRequest,
       std::string("Usage API: Claude Code's token expired 2m ago (renews next time `claude` "
                   "runs in this dir). ") +
           kElsewhere,
       true},
      {"no file", make(E::noFile()), UsageAccess::onRequest,
       std::string("Usage API: none written. ") + kElsewhere, false},
      {"rate limited", make(E::rateLimited(kNow + 300)), UsageAccess::onRequest,
       std::string("Usage API: rate-limited, retrying in 5m. ") + kElsewhere, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.explain(c.access, kNow), c.text) << c.name;
    EXPECT_EQ(c.status.wantsClick(c.access), c.wantsClick) << c.name;
  }
}

TEST_F(UsageExplanation, KeychainTokenNamesItsTimes) {
  Status s = make({}, true);
  s.tokenFromKeychain = true;
  EXPECT_EQ(s.explain(UsageAccess::onRequest, kNow),
            "Live from the usage API with Claude Code's login, read from the Keychain on your "
            "click.");
  s.readFromKeychainAt = kNow - 1800;
  s.keychainTokenExpires = kNow + 6 * 3600 + 300;
  EXPECT_EQ(s.explain(UsageAccess::onRequest, kNow),
            "Live from the usage API with Claude Code's login, read from the Keychain on your "
            "click at 8:30am; it works until 3:05pm, then Nimbrel stops and waits for your next "
            "click.");
}

}  // namespace
}  // namespace nimbrel::usage_explanation_test
