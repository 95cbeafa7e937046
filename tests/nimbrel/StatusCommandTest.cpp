/*
 * Checks statusJson on snapshots filled in by hand: the date text and line ending on success, and
 * the error message when a number has no JSON form.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "nimbrel/Commands.hpp"

namespace nimbrel::cli::status_command_test {
namespace {

TEST(StatusJson, SortedKeysIsoDatesAndOneLineFeed) {
  Snapshot snapshot;
  snapshot.at = Date{1'700'000'000};
  RetryItem item;
  item.sessionId = "local_a";
  // Zero is the Unix epoch, a real date that must be written out rather than taken as unset.
  item.failedAt = Date{0};
  item.resetsAt = Date::distantPast();
  snapshot.queue = {item};
  auto text = statusJson(snapshot);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text->ends_with("}\n"));
  // With the check above, this pins the ending to exactly one line feed.
  EXPECT_FALSE(text->ends_with("\n\n"));
  EXPECT_NE(text->find("\"at\" : \"2023-11-14T22:13:20Z\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"resetsAt\" : \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(text->find("\"failedAt\" : \"1970-01-01T00:00:00Z\""), std::string::npos);
}

TEST(StatusJson, ANumberThatIsNotFiniteGivesOneSentenceAndNoJson) {
  // JSON has no literal for these, and nlohmann::json would dump them as null without an error, so
  // the failure has to be raised explicitly.
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Snapshot snapshot;
    AccountStatus account;
    account.profile.id = "default";
    account.tokensPerHourNow = bad;
    snapshot.accounts = {account};
    auto text = statusJson(snapshot);
    ASSERT_FALSE(text.ok());
    const std::string& sentence = text.error().message;
    EXPECT_TRUE(sentence.starts_with("The snapshot couldn't be written as JSON")) << sentence;
    EXPECT_EQ(sentence.find('\n'), std::string::npos);
    EXPECT_EQ(sentence.find('{'), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrel::cli::status_command_test
